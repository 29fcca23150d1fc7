/*
 * Draws the profile dialog and carries out its three actions: closing, choosing a theme and
 * erasing all profiles. The window keeps one signal of its own, `confirming`, which swaps the
 * bottom buttons for the question that precedes a reset; everything else lives in AppState. Each
 * action ends in an update of AppState, and the redraw that follows shows its effect. For the
 * reset the store comes first, and AppState changes only once the store has succeeded.
 */
#include "screens/profile_window.h"

#include <fmt/format.h>
#include <platform/log.h>
#include <velmora/auth/db.h>

#include <functional>
#include <string>
#include <vector>

#include "app_context.h"
#include "components/confirm_question.h"
#include "components/keys.h"
#include "theme.h"

namespace central::screens {
namespace profile_window {
namespace {

constexpr std::string_view kLogTarget = "velmora_central::screens::profile_window";

// Closing is no more than clearing the flag; the current profile and the chosen theme stay as they
// are.
void close(const ui::Signal<AppState>& app_state) {
  app_state.update([](AppState& s) { s.profile_window_open = false; });
}

// The card swallows its clicks so that only the dark area around it closes the window.
void stop_click(ui::Event& e) { e.stop_propagation(); }

// With one theme the value does not change; the write still redraws every reader of AppState.
void choose_theme(const ui::Signal<AppState>& app_state, Theme theme) {
  app_state.update([theme](AppState& s) { s.theme = theme; });
}

// Short SQLite statements, no key digest: run inline like the other quick store calls.
void reset(const ui::Signal<velmora::AuthDb>& auth_db, const ui::Signal<AppState>& app_state) {
  // On failure the function returns before AppState is touched: the profile stays current and the
  // window stays open, with the error in the log.
  if (auto done = velmora::db::reset_all(auth_db.peek()); !done) {
    platform::log::error(kLogTarget, "reset_ulv_to_virgin: {}", done.error().display());
    return;
  }
  // The three fields change in one update, so no reader sees a state with the profile gone but
  // first_run not yet set.
  app_state.update([](AppState& s) {
    s.current_profile.reset();
    s.first_run = true;
    s.profile_window_open = false;
  });
}

// Label and value are taken by value and moved into their spans, so callers can pass literals,
// temporaries or copies of profile fields alike.
ui::Element row(const ThemePalette& pal, std::string label, std::string value) {
  return ui::div(
      {}, {ui::span({ui::style(fmt::format("color: {}; margin-right: 8px;", pal.text_accent))},
                    {std::move(label)}),
           ui::span({}, {std::move(value)})});
}

// A template, so that the callback reaches ui::on_click with its own type, without a std::function
// in between.
template <ui::EventCallback F>
ui::Element action_button(std::string style, std::string label, F on_click) {
  return ui::button({ui::style(std::move(style)), ui::on_click(std::move(on_click))},
                    {std::move(label)});
}

using components::window_button_style;

// The reset erases every profile: it is asked first, in the window.
ui::Element reset_question(const ThemePalette& pal, ui::Signal<bool> confirming,
                           std::function<void()> run_reset) {
  // The first callback takes the question away and brings the ordinary buttons back, without
  // touching the store; the second one does the erasing.
  return components::confirm_question(
      pal,
      {"Effacer tous les profils", "Effacer tous les profils et revenir à l'accueil ?", "Effacer"},
      [confirming] { confirming.set(false); }, std::move(run_reset));
}

// Both looks share their size and border width, so the row does not shift when another theme
// becomes current. The current one is filled with the accent colour, the other has a transparent
// background.
ui::Element theme_button(const ThemePalette& pal, Theme theme, bool current,
                         const ui::Signal<AppState>& app_state) {
  // Only the current theme's look is fixed; another would be drawn plain.
  std::string style = current ? fmt::format(
                                    "padding: 6px 12px; border-radius: 4px; border: 1px solid {}; "
                                    "font-size: 12px; cursor: pointer; transition: all 0.2s; "
                                    "background: {}; color: {};",
                                    pal.accent, pal.accent, pal.text_white)
                              : fmt::format(
                                    "padding: 6px 12px; border-radius: 4px; border: 1px solid {}; "
                                    "font-size: 12px; cursor: pointer; transition: all 0.2s; "
                                    "background: transparent; color: {};",
                                    pal.border, pal.text_secondary);
  // The signal handle and the theme are captured by copy, because the references passed in do not
  // outlast the render.
  return ui::button({ui::style(std::move(style)),
                     ui::on_click([app_state, theme] { choose_theme(app_state, theme); })},
                    {std::string(theme_label(theme))});
}

}  // namespace
}  // namespace profile_window

ui::Element ProfileWindow(ui::Scope& cx) {
  using namespace profile_window;
  ui::Signal<AppState> app_state = use_app_state(cx);
  ui::Signal<velmora::AuthDb> auth_db = use_auth_db(cx);
  // The hooks all come before the early return below, so each render calls the same ones in the
  // same order, with or without a profile.
  ui::Signal<bool> confirming = cx.use_signal(false);
  const AppState& st = app_state.read();
  // A reset empties current_profile while this component may still be drawn, and the code below
  // dereferences it. The hidden element stands in for the window in that case.
  if (!st.current_profile) return ui::div({ui::style("display: none;")});
  // `pal` and `p` serve this render alone. The click handlers capture signals instead, and so act
  // on the state at the time of the click.
  const ThemePalette& pal = palette(st.theme);
  const velmora::Profile& p = *st.current_profile;

  std::vector<ui::Element> themes;
  // The label doubles as the element's key, so two themes must not share a label.
  for (Theme t : kAllThemes) {
    themes.push_back(
        theme_button(pal, t, t == st.theme, app_state).key(std::string(theme_label(t))));
  }
  // Clicks and key presses bubble up from the card to this overlay. stop_click halts the clicks at
  // the card, while Escape pressed inside it still arrives here. A div takes no focus by itself:
  // tabindex "-1" lets the card receive it while keeping it out of the Tab order. An unset or
  // empty pseudonym is replaced by the e-mail in the first row. The reset button merely raises
  // `confirming`; the erasing itself hangs on the question drawn in its place.
  return ui::div(
      {ui::style(components::window_overlay_style()),
       ui::on_click([app_state] { close(app_state); }),
       components::on_escape_key([app_state] { close(app_state); })},
      {ui::div(
          // The card takes the focus when the window opens, so that Escape reaches it at once;
          // a click inside keeps the focus there.
          {ui::role("dialog"), ui::aria_label("Profil"), ui::attr("aria-modal", "true"),
           ui::attr("tabindex", "-1"), ui::autofocus(),
           ui::style(components::window_card_style(pal)), ui::on_click(stop_click)},
          {ui::h2({ui::style(fmt::format("margin: 0 0 20px 0; font-size: 18px; color: {};",
                                         pal.text_primary))},
                  {"Profil"}),
           ui::div({ui::style(fmt::format("display: flex; flex-direction: column; gap: 10px; "
                                          "margin-bottom: 20px; font-size: 14px; color: {};",
                                          pal.text_secondary))},
                   {row(pal, "Pseudo :",
                        p.pseudonyme && !p.pseudonyme->empty() ? *p.pseudonyme : p.email),
                    row(pal, "E-mail :", p.email),
                    row(pal, "Rôle :", p.is_admin ? "Admin (VelmoraAdmin)" : "Utilisateur"),
                    ui::div({ui::style(fmt::format("font-size: 11px; color: {};", pal.text_muted))},
                            {"ID : " + p.id})}),
           ui::div({ui::style("margin-bottom: 20px;")},
                   {ui::p({ui::style(fmt::format("font-size: 13px; color: {}; margin-bottom: 8px;",
                                                 pal.text_secondary))},
                          {"Thème"}),
                    ui::div({ui::style("display: flex; flex-wrap: wrap; gap: 8px;")},
                            std::move(themes))}),
           confirming.read()
               ? reset_question(pal, confirming,
                                [auth_db, app_state] { reset(auth_db, app_state); })
               : ui::div(
                     {ui::style(
                         "display: flex; gap: 12px; justify-content: flex-end; flex-wrap: wrap;")},
                     {action_button(window_button_style(pal.bg_raised, pal.text_primary,
                                                        fmt::format("1px solid {}", pal.border)),
                                    "Réinitialiser le ULV (tests)",
                                    [confirming] { confirming.set(true); }),
                      action_button(window_button_style(pal.accent, "white", "none"), "Fermer",
                                    [app_state] { close(app_state); })})})});
}

}  // namespace central::screens
