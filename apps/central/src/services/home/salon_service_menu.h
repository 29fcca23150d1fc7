// SalonServiceMenu: the salon's left column of suggestions: the installed service that fits the
// local hour, then the installed favourites, then the other installed services, at most eight;
// a click opens (or shows) the service's tab; a running service says so, as its page does. No
// props; reads AppState. UI thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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
// other installed services ("Installé", or "En cours" for those `running` says run). The market
// entry and a service already listed are left out; the list is cut after kMaxSuggestions.
std::vector<Suggestion> salon_suggestions(
    const std::vector<ServiceSummary>& services, int hour,
    const std::function<bool(std::string_view)>& running = {});

ui::Element SalonServiceMenu(ui::Scope& cx);

}  // namespace central::services::home
