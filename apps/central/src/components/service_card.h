// ServiceCard: one service of the hub's service list as a clickable card (banner with the icon,
// name, description, type badge, favourite star, installed badge). A click anywhere opens the
// service's tab or focuses it. Reads AppState only for the theme. UI thread only.
#pragma once

#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central::components {

struct ServiceCardProps {
  ServiceSummary service;
  bool compact = false;  // true leaves the description out
  bool operator==(const ServiceCardProps&) const = default;
};

ui::Element ServiceCard(ui::Scope& cx, const ServiceCardProps& props);

}  // namespace central::components
