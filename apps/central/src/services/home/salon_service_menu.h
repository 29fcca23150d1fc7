// SalonServiceMenu: the salon's left column of suggestions: the installed service that fits the
// local hour, then the installed favourites, then the other installed services, at most eight;
// a click opens (or shows) the service's tab. No props; reads AppState. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central::services::home {

inline constexpr std::size_t kMaxSuggestions = 8;

struct Suggestion {
  ServiceSummary service;
  std::string reason;
  bool operator==(const Suggestion&) const = default;
};

// The suggestions at local `hour` over `services` (the list in AppState), in order: the hour's
// service when it is installed, with the hour's reason; the installed favourites ("Favori"); the
// other installed services ("Installé"). The market entry and a service already listed are left
// out; the list is cut after kMaxSuggestions.
std::vector<Suggestion> salon_suggestions(const std::vector<ServiceSummary>& services, int hour);

ui::Element SalonServiceMenu(ui::Scope& cx);

}  // namespace central::services::home
