/*
 * Lays out one element per open tab, followed by the "+" button, and maps their events to AppState
 * updates. Each tab's handlers carry its position in the list as rendered, while its key is the
 * tab's own id. The close button sits inside the clickable tab, so it has to stop its events
 * there, or the tab would handle them as a selection too.
 */
#include "components/tab_bar.h"

#include <fmt/format.h>

#include <vector>

#include "app_context.h"
#include "components/keys.h"

namespace central::components {

namespace tab_bar {

// A tab can show a service that the list does not hold, so the scan needs a fallback; the first
// entry with a matching id gives the icon.
std::string tab_icon(const AppState& state, const TabInfo& tab) {
  if (!tab.service_id) return "🏠";
  for (const ServiceSummary& s : state.service_list) {
    if (s.id == *tab.service_id) return s.icon;
  }
  return "📦";
}

}  // namespace tab_bar

ui::Element TabBar(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  const AppState& st = app_state.read();
  const ThemePalette& p = palette(st.theme);
  // A copy of the list, which the `tab` references in the loop point into.
  const std::vector<TabInfo> tabs = st.tabs;

  std::vector<ui::Element> items;
  for (std::size_t index = 0; index < tabs.size(); ++index) {
    const TabInfo& tab = tabs[index];
    const bool active = index == st.active_tab;
    // The index is a position, not an identity: when tab 1 of 0, 1, 2 closes, the former tab 2
    // becomes 1, and its handlers must be made again with the new number. That happens here on
    // each render.
    auto select = [app_state, index] {
      app_state.update([&](AppState& s) { s.active_tab = index; });
    };
    // Stays an empty element for a tab that cannot be closed, and is still passed as the last
    // child.
    ui::Element close;
    if (tab.closable) {
      close = ui::button(
          {ui::style(fmt::format(
               "width: 16px; height: 16px; border-radius: 50%; display: flex; "
               "align-items: center; justify-content: center; background: transparent; "
               "border: none; color: {}; cursor: pointer; font-size: 12px; opacity: 0.6; "
               "transition: all 0.2s;",
               p.text_secondary)),
           ui::on_click([app_state, index](ui::Event& e) {
             // The tab's own click must not select the tab being closed.
             e.stop_propagation();
             // Closing goes through state::close_tab rather than erasing here, since active_tab is
             // an index into the same list.
             app_state.update([&](AppState& s) { state::close_tab(s, index); });
           }),
           // Enter or Space here closes (the button's click); the tab must not select first.
           ui::on_keydown([](ui::Event& e) {
             // Stops the bubbling but not the default action, so the browser still turns the key
             // into the button's click. Other keys bubble on as usual.
             if (is_activation_key(e)) e.stop_propagation();
           })},
          {"✕"});
    }
    // The id stays with a tab when others close before it, so it serves as the key where the index
    // could not.
    items.push_back(
        ui::div(
            {ui::role("tab"),
             ui::style(fmt::format(
                 "display: flex; align-items: center; gap: 8px; padding: 8px 16px; "
                 "border: none; border-radius: 4px 4px 0 0; cursor: pointer; "
                 "font-size: 13px; max-width: 200px; transition: all 0.2s; "
                 "background: {}; color: {}; min-width: 96px;",
                 active ? p.bg_panel : "transparent", active ? p.text_white : p.text_secondary)),
             focusable(), ui::on_click(select), on_activation_key(select)},
            {ui::span({ui::style("font-size: 14px;")}, {tab_bar::tab_icon(st, tab)}),
             ui::span({ui::style("overflow: hidden; text-overflow: ellipsis; "
                                 "white-space: nowrap;")},
                      {tab.title}),
             std::move(close)})
            .key(tab.id));
  }
  items.push_back(
      ui::button({ui::style(fmt::format("padding: 8px 12px; background: transparent; border: none; "
                                        "color: {}; cursor: pointer; font-size: 16px; "
                                        "flex-shrink: 0;",
                                        p.text_secondary)),
                  ui::on_click([app_state] {
                    // Writes the section alone. Unlike the header's SERVICES button, it does not
                    // pass through on_nav_click, so no market tab is opened or focused.
                    app_state.update([](AppState& s) { s.section = HeaderSection::Services; });
                  })},
                 {"+"}));

  // Many tabs share the width down to a few letters of their titles each, "+" keeps its size,
  // and past that the bar scrolls: no tab or "+" is ever out of reach beyond the window's edge.
  return ui::div({ui::role("tablist"),
                  ui::style(fmt::format("display: flex; align-items: center; background: {}; "
                                        "padding: 4px 8px 0; gap: 2px; "
                                        "border-bottom: 1px solid {}; overflow-x: auto;",
                                        p.bg_card, p.border))},
                 std::move(items));
}

}  // namespace central::components
