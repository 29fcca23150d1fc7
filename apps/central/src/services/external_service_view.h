// ExternalServiceView: the launch panel of one service: icon, name, description, its status
// (running, installed and stopped, not installed), one button that starts or stops it or points
// to the market, and its version, developer and type. Starting and stopping run on the UI
// layer's worker pool; the page shows the new status once the start or stop is over. Under the
// button, in the danger colour, the last start's error text, or its notice when the service was
// started without its database; the next start or stop, or leaving the page, takes it away. UI
// thread only.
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
