// ExternalServiceView: the launch panel of one service: icon, name, description, its status
// (running, installed and stopped, not installed), one button that starts or stops it or points
// to the market, and its version, developer and type. Starting and stopping run on the UI
// layer's worker pool; the page shows the new status at the next change of AppState, which the
// panel reads. UI thread only.
#pragma once

#include <string>

#include "ui/element.h"
#include "ui/scope.h"

namespace central::services {

inline constexpr const char* kExternalServiceViewTarget =
    "velmora_central::services::external_service_view";

struct ExternalServiceViewProps {
  std::string service_id;
  bool operator==(const ExternalServiceViewProps&) const = default;
};

ui::Element ExternalServiceView(ui::Scope& cx, const ExternalServiceViewProps& props);

}  // namespace central::services
