/*
 * Turns the hub's service list, the local hour and the launcher's running state into an ordered
 * column of buttons. The component gathers these inputs at render, a pure function picks and
 * orders the suggestions, and a helper draws each one. A click goes back through the shared
 * AppState, where it opens the service's tab.
 */
#include "services/home/salon_service_menu.h"

#include <fmt/format.h>

#include <algorithm>

#include "app_context.h"
#include "services/home/home_environment.h"
#include "services/home/home_texts.h"

namespace central::services::home {

// For example, at 10 h with dunmere installed, skarrow and quillfen installed as favourites and
// nothing running, the result is skarrow with the hour's reason, quillfen as "Favori", then
// dunmere as "Installé".
std::vector<Suggestion> salon_suggestions(const std::vector<ServiceSummary>& services, int hour,
                                          const std::function<bool(std::string_view)>& running) {
  std::vector<Suggestion> out;
  // Looks at `out` by reference, so it also sees entries added earlier in the same loop.
  auto listed = [&](const ServiceSummary& s) {
    return std::any_of(out.begin(), out.end(),
                       [&](const Suggestion& x) { return x.service.id == s.id; });
  };

  const HourService& timed = hour_service(hour);
  auto found = std::find_if(services.begin(), services.end(),
                            [&](const ServiceSummary& s) { return s.id == timed.service_id; });
  // When the hour's service is absent or not installed, nothing takes its place and the favourites
  // start the list.
  if (found != services.end() && found->installed) {
    out.push_back({*found, std::string(timed.salon_reason)});
  }
  // Two passes over the same list put favourites ahead while keeping the list's own order within
  // each group. The launcher is asked only in the second pass.
  for (const bool favourites : {true, false}) {
    for (const ServiceSummary& s : services) {
      if (!s.installed || s.favorite != favourites || s.id == kMarketId || listed(s)) continue;
      // The launcher's map is the one truth, whoever started the service: this hub or the last.
      const bool runs = !favourites && running && running(s.id);
      out.push_back({s, favourites ? "Favori" : runs ? "En cours" : "Installé"});
    }
  }
  // The cut comes last, so it drops from the least relevant end: of ten entries, the last two go.
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

namespace {

// The placeholders are the background, then the left border's colour.
constexpr std::string_view kSuggestionStyle =
    "display: flex; align-items: center; gap: 10px; padding: 10px 14px; background: {}; "
    "border: none; border-left: 3px solid {}; color: #e2e8f0; cursor: pointer; font-size: 13px; "
    "text-align: left; transition: all 0.2s; border-radius: 0 6px 6px 0;";

// `first` follows the position in the list, not the reason: a favourite in first place gets the
// pink accent and the blossom too.
ui::Element suggestion_button(const ui::Signal<AppState>& app_state, const Suggestion& s,
                              bool first) {
  const std::string style =
      first ? fmt::format(kSuggestionStyle, "rgba(255,212,229,0.08)", "rgba(255,212,229,0.5)")
            : fmt::format(kSuggestionStyle, "rgba(255,255,255,0.03)", "rgba(255,255,255,0.1)");
  return ui::button(
      {ui::style(style), ui::on_click([app_state, service = s.service] {
         // The handler owns a copy of the service, since `s` refers to a list that ends with the
         // render.
         app_state.update([&](AppState& st) { state::open_tab(st, service); });
       })},
      {ui::span({ui::style("font-size: 16px;")}, {s.service.icon}),
       ui::div({ui::style("display: flex; flex-direction: column; gap: 1px;")},
               {ui::span({ui::style("font-weight: 500; font-size: 13px;")}, {s.service.name}),
                ui::span({ui::style("font-size: 10px; color: rgba(255,255,255,0.35);")},
                         {first ? "🌸 " + s.reason : s.reason})})});
}

}  // namespace

ui::Element SalonServiceMenu(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  const HomeEnvironment env = use_home_environment(cx);
  ServiceManager manager = use_service_manager(cx);
  const std::vector<Suggestion> suggestions = salon_suggestions(
      app_state.read().service_list, hour_of(env.local_now()), [&](std::string_view id) {
        return service_manager::launcher::is_running(manager.launcher(), id);
      });

  std::vector<ui::Element> column;
  column.push_back(ui::div(
      {ui::style("padding: 0 16px 12px 16px;")},
      {ui::h3({ui::style("font-size: 13px; color: rgba(255,255,255,0.4); "
                         "text-transform: uppercase; letter-spacing: 1px; font-weight: 600;")},
              {"Suggestions"})}));
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    // The service id can serve as the key because salon_suggestions lists no id twice.
    column.push_back(
        suggestion_button(app_state, suggestions[i], i == 0).key(suggestions[i].service.id));
  }
  // Eight suggestions are taller than the salon in the smallest window: the column scrolls.
  return ui::div({ui::style("width: 260px; display: flex; flex-direction: column; "
                            "padding: 32px 0 32px 20px; gap: 6px; z-index: 2; min-height: 0; "
                            "overflow-y: auto;")},
                 std::move(column));
}

}  // namespace central::services::home
