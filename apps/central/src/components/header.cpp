/*
 * Draws the top bar from one read of AppState and turns clicks and typing into writes of it.
 * Header compares each navigation entry with the selected section to style it, and gives the
 * handlers a copy of the state handle, through which they call update when their event arrives.
 * The navigation rules live in on_nav_click, which works on a plain AppState inside such an
 * update, so section and active tab change in one write. The profile button derives its text
 * first, then the avatar's initial from that text.
 */
#include "components/header.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <array>
#include <string_view>

#include "app_context.h"

namespace central::components {

namespace {

// Pairs a section with its button text; the text is a view, so it must point at storage that
// lasts, as the literals below do.
struct NavItem {
  HeaderSection section;
  std::string_view label;
};
// The order here is the order of the buttons from left to right.
constexpr std::array<NavItem, 4> kNavItems = {{{HeaderSection::Salon, "SALON"},
                                               {HeaderSection::Services, "SERVICES"},
                                               {HeaderSection::Lattis, "LATTIS"},
                                               {HeaderSection::MesAmis, "MES AMIS"}}};

// The inactive look keeps a transparent bottom border of the same 2 pixels, so a button does not
// change height when it becomes active.
std::string tab_style(const ThemePalette& p, bool active) {
  return fmt::format(
      "padding: 8px 16px; background: {}; color: {}; border: none; border-bottom: 2px solid {}; "
      "cursor: pointer; font-size: 13px; font-weight: 500; text-transform: uppercase; "
      "letter-spacing: 0.5px; transition: all 0.2s;",
      active ? p.bg_darkest : "transparent", active ? p.text_white : p.text_primary,
      active ? p.accent : "transparent");
}

}  // namespace

namespace header {

std::string profile_label(const std::optional<velmora::Profile>& profile) {
  if (!profile) return "Profil";
  // The pseudonym can be absent, or present but empty; both cases fall through to the e-mail.
  if (profile->pseudonyme && !profile->pseudonyme->empty()) return *profile->pseudonyme;
  return profile->email;
}

std::string avatar_initial(const std::string& label) {
  if (label.empty()) return "?";
  // Upper-casing can lengthen a character, as "ß" becomes "SS" in Unicode's full mapping, so the
  // result is cut to one character again below.
  const std::string upper = platform::unicode::to_upper(platform::unicode::first_chars(label, 1));
  return std::string(platform::unicode::first_chars(upper, 1));
}

void on_nav_click(AppState& state, HeaderSection section) {
  state.section = section;
  switch (section) {
    case HeaderSection::Services: {
      for (std::size_t i = 0; i < state.tabs.size(); ++i) {
        // The home tab has no service id, and an empty optional never equals a value, so the
        // search passes over it. An existing market tab is reused, so repeated clicks on SERVICES
        // do not add more.
        if (state.tabs[i].service_id == kMarketId) {
          state.active_tab = i;
          return;
        }
      }
      state.tabs.push_back(market_tab());
      // The new tab is last: with only the home tab open, the list grows to 2 and index 1 becomes
      // active.
      state.active_tab = state.tabs.size() - 1;
      return;
    }
    case HeaderSection::Salon:
      // Relies on the home tab standing first in the list; a tab inserted before it would be
      // selected instead.
      state.active_tab = 0;
      return;
    // LATTIS and MES AMIS change the section alone; the tabs and the active index stay as they
    // are.
    default:
      return;
  }
}

void on_nav_hover() {}

}  // namespace header

ui::Element Header(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  const AppState& st = app_state.read();
  const ThemePalette& p = palette(st.theme);

  std::vector<ui::Element> nav;
  for (const NavItem& item : kNavItems) {
    // The click handler runs after this loop has ended, so it captures its own copy of the
    // section.
    const HeaderSection section = item.section;
    nav.push_back(ui::button(
        {ui::style(tab_style(p, st.section == section)), ui::on_click([app_state, section] {
           app_state.update([&](AppState& s) { header::on_nav_click(s, section); });
         }),
         ui::on_mouseenter(header::on_nav_hover)},
        {std::string(item.label)}));
  }

  // Computed once for both the avatar and the text beside it, so the two agree: without a profile
  // they read "P" and "Profil".
  const std::string label = header::profile_label(st.current_profile);
  return ui::header(
      {ui::style(fmt::format("display: flex; align-items: center; justify-content: space-between; "
                             "height: 40px; background: {}; padding: 0 16px;",
                             p.bg_primary))},
      {ui::div(
           {ui::style("display: flex; align-items: center; gap: 16px;")},
           {ui::div({ui::style("display: flex; align-items: center; gap: 8px; "
                               "padding-right: 16px;")},
                    {ui::span({ui::style("font-size: 20px;")}, {"🌸"})}),
            ui::nav({ui::style("display: flex; align-items: center; gap: 4px;")}, std::move(nav))}),
       ui::div(
           {ui::style("display: flex; align-items: center; gap: 16px;")},
           {ui::div({ui::style("position: relative;")},
                    {ui::input({ui::type("text"), ui::placeholder("Rechercher dans le magasin"),
                                ui::value(st.search), ui::on_input([app_state](ui::Event& e) {
                                  // The box shows st.search and writes each edit back to it, so
                                  // the text lives in AppState, where the service grid reads it.
                                  app_state.update([&](AppState& s) { s.search = e.value(); });
                                }),
                                ui::style(fmt::format(
                                    "padding: 6px 12px; background: {}; border: 1px solid {}; "
                                    "border-radius: 4px; color: {}; font-size: 13px; "
                                    "width: 250px; outline: none;",
                                    p.bg_panel, p.border, p.text_primary))}),
                     ui::span({ui::style(fmt::format("position: absolute; right: 8px; top: 50%; "
                                                     "transform: translateY(-50%); color: {};",
                                                     p.text_secondary))},
                              {"🔍"})}),
            ui::button({ui::style(fmt::format("background: transparent; border: none; color: {}; "
                                              "cursor: pointer; font-size: 16px; padding: 4px;",
                                              p.text_primary))},
                       {"🔔"}),
            ui::button(
                // The header's buttons write in text_primary; a button does not inherit the
                // wrapper's colour, and the avatar's initial would be black on bg_raised.
                {ui::style(fmt::format("background: transparent; border: none; color: {}; "
                                       "display: flex; align-items: center; gap: 8px; "
                                       "padding: 4px 8px; cursor: pointer; border-radius: 4px;",
                                       p.text_primary)),
                 ui::on_click([app_state] {
                   app_state.update([](AppState& s) { s.profile_window_open = true; });
                 })},
                {ui::div({ui::style(fmt::format(
                             "width: 32px; height: 32px; border-radius: 4px; background: {}; "
                             "display: flex; align-items: center; justify-content: center; "
                             "font-size: 14px; border: 2px solid {};",
                             p.bg_raised, p.accent))},
                         {header::avatar_initial(label)}),
                 ui::span({ui::style(fmt::format("color: {}; font-size: 13px;", p.text_primary))},
                          {label}),
                 ui::span({ui::style(fmt::format("color: {}; font-size: 10px;", p.text_secondary))},
                          {"▼"})})})});
}

}  // namespace central::components
