/*
 * Draws the sign-in screen from one set of signals, SignIn, in two views: a card for the
 * remembered profile, or a form with address and key. The click handlers write signals, and
 * Connexion reads them to choose the view. A sign-in runs from the form's button through login,
 * which tests the address and raises `busy`, to login_task, which has the store check the key and
 * then either sets an error or puts the profile in AppState. The greeting is drawn apart from
 * this, by an effect, so that redraws do not change it.
 */
#include "screens/connexion.h"

#include <fmt/format.h>
#include <velmora/auth/db.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app_context.h"
#include "components/header.h"
#include "screens/form_fields.h"
#include "theme.h"
#include "ui/blocking.h"

namespace central::screens {
namespace connexion {
namespace {

// The handlers, the effect and login_task each take this struct by copy or const reference and
// call `set` on its signals, so a copy must reach the same state as the original.
struct SignIn {
  ui::Signal<bool> show_form;
  ui::Signal<std::string> email;
  ui::Signal<std::string> key;
  ui::Signal<std::string> error;  // empty: none
  ui::Signal<std::optional<std::size_t>> greeting_index;
  ui::Signal<bool> other_account;  // the form came from "Utiliser un autre compte"
  ui::Signal<bool> busy;           // a sign-in is running
};

// Checks the key off the UI thread; the profile is remembered before it becomes current.
boost::asio::awaitable<void> login_task(SignIn s, velmora::AuthDb db,
                                        ui::Signal<AppState> app_state, std::string email,
                                        std::string key) {
  // Named in a statement of its own: GCC 12 destroys a capturing lambda written inside the
  // co_await expression twice.
  auto check = [db, email, key] {
    // The outer result tells whether the store could answer, the inner optional whether the
    // address and key matched a profile. Both are tested before the profile's id is used.
    auto profile = velmora::db::authenticate(db, email, key);
    // A failure here only changes what the next start pre-fills.
    if (profile && *profile) (void)velmora::db::set_current_profile_id(db, (*profile)->id);
    return profile;
  };
  // The lambda holds its own copies of db, email and key, so it needs nothing from the UI thread
  // while it runs.
  auto found = co_await ui::blocking(std::move(check));
  // Lowered before the three outcomes are told apart, so that the button is enabled again after a
  // store error and after a wrong key as well.
  s.busy.set(false);
  if (!found) {
    s.error.set(found.error().display());
  } else if (!*found) {
    s.error.set("Clé incorrecte ou compte inconnu.");
  } else {
    // The typed key is emptied on success alone; after an error it stays in its field to be
    // corrected.
    s.key.set(std::string());
    app_state.update([&](AppState& st) { st.current_profile = std::move(**found); });
  }
}

// Runs from a click and not from a render, hence `peek`, which takes the present values without
// subscribing.
void login(const SignIn& s, const ui::Signal<velmora::AuthDb>& auth_db,
           const ui::Signal<AppState>& app_state, const ui::Spawner& spawner) {
  if (s.busy.peek()) return;
  // The address loses its surrounding white space, but the key is passed on exactly as typed,
  // since a space may be part of it.
  std::string email = form::trimmed(s.email.peek());
  std::string key = s.key.peek();
  // The message of the previous attempt goes first, so that it is not shown while the new one
  // runs.
  s.error.set(std::string());
  // An empty key goes to the store all the same and fails there as a wrong key.
  if (email.empty()) {
    s.error.set("Indique ton adresse e-mail.");
    return;
  }
  // Raised after the address test, whose early return would otherwise leave the button disabled,
  // and before the spawn, so that a second click already meets the test at the top.
  s.busy.set(true);
  // login_task takes its arguments by value, so the coroutine keeps its own copies once this
  // function has returned and its locals are gone.
  spawner.spawn(login_task, s, auth_db.peek(), app_state, std::move(email), std::move(key));
}

// The address signal was filled with the remembered address when the screen opened, so the form
// can show it without a field.
void on_continue(const SignIn& s) { s.show_form.set(true); }

// The address is emptied so that another one can be typed in a plain field.
void on_other_account(const SignIn& s) {
  s.email.set(std::string());
  // Nothing sets this back to false: from here on the form keeps its plain address field, and the
  // chip that leads back to the card is not drawn.
  s.other_account.set(true);
  s.show_form.set(true);
}

// Back to the card; the address, key and error keep their values.
void on_change_email(const SignIn& s) { s.show_form.set(false); }

// Run as an effect. Without a remembered address there is no card and so nothing to draw a
// greeting for.
void pick_greeting(const SignIn& s, const ui::Signal<AppState>& app_state) {
  if (app_state.peek().remembered_email.empty()) return;
  // Tests whether the optional holds a value, not the value itself, so a drawn index 0 counts as
  // drawn. This stops the run that may follow the `set` below from drawing again.
  if (s.greeting_index.read()) return;
  s.greeting_index.set(greeting_index_at(std::chrono::system_clock::now()));
}

// `first`: the screen's first control, which takes the focus as the screen opens.
ui::Element main_button(std::string text, bool enabled, ui::Handler on_click, bool first = false) {
  // The disabled button gets no click handler at all. Its extra style comes after the shared one,
  // so "cursor: not-allowed" wins over the "cursor: pointer" before it.
  if (!enabled) {
    return ui::button({ui::style(form::primary_button_style(" opacity: 0.5; cursor: not-allowed;")),
                       ui::disabled(true)},
                      {std::move(text)});
  }
  std::vector<ui::Attr> attrs{ui::style(form::primary_button_style()),
                              ui::on_click(std::move(on_click))};
  if (first) attrs.push_back(ui::autofocus());
  return ui::button(std::move(attrs), {std::move(text)});
}

// Needs a non-empty remembered address, which Connexion tests before it chooses this view.
ui::Element card(const SignIn& s, const AppState& st) {
  const std::string name = display_name(st.remembered_email, st.remembered_pseudonyme);
  // Still empty on the first render, before the effect has run: the card then shows greeting 0,
  // and is redrawn with, say, greeting 2 once the effect has stored it. An index past the end of
  // the array falls back to 0 too.
  const std::optional<std::size_t> index = s.greeting_index.read();
  const std::string_view greeting =
      CONNEXION_GREETINGS[index && *index < CONNEXION_GREETINGS.size() ? *index : 0];
  return ui::fragment(
      {ui::div({ui::style("text-align: center; font-size: 48px;")}, {"🌸"}), form::tuvi_signature(),
       ui::p({ui::style(fmt::format("font-size: 14px; color: {}; line-height: 1.5; "
                                    "margin-bottom: 24px;",
                                    kPalette.text_secondary))},
             {std::string(greeting)}),
       ui::div(
           {ui::style(fmt::format("display: flex; align-items: center; gap: 12px; background: "
                                  "{}; border-radius: 8px; padding: 12px 16px; margin-bottom: "
                                  "20px;",
                                  kPalette.bg_raised))},
           {ui::div({ui::style(fmt::format(
                        "width: 40px; height: 40px; border-radius: 50%; background: {}; color: "
                        "white; font-size: 18px; font-weight: 600; display: flex; align-items: "
                        "center; justify-content: center;",
                        kPalette.accent))},
                    {components::header::avatar_initial(name)}),
            ui::div({}, {ui::div({ui::style(fmt::format("font-size: 14px; color: {}; font-weight: "
                                                        "500;",
                                                        kPalette.text_white))},
                                 {name}),
                         ui::div({ui::style(fmt::format("font-size: 12px; color: {};",
                                                        kPalette.text_muted))},
                                 {st.remembered_email})})}),
       // The card has no field: its first control takes the focus.
       main_button(
           "Continuer", true, [s](ui::Event&) { on_continue(s); }, true),
       ui::button({ui::style(fmt::format("width: 100%; background: transparent; border: none; "
                                         "color: {}; font-size: 12px; margin-top: 8px; cursor: "
                                         "pointer;",
                                         kPalette.text_secondary)),
                   ui::on_click([s] { on_other_account(s); })},
                  {"Utiliser un autre compte"})});
}

// The whole row is the click target, not just the word "changer". It shows the address signal,
// which is the value login will send.
ui::Element email_chip(const SignIn& s) {
  return ui::div(
      {ui::style(fmt::format("display: flex; align-items: center; gap: 10px; background: {}; "
                             "border-radius: 6px; padding: 10px 14px; margin-bottom: 12px; "
                             "cursor: pointer;",
                             kPalette.bg_raised)),
       ui::on_click([s] { on_change_email(s); })},
      {ui::span(
           {ui::style(fmt::format("flex: 1; font-size: 13px; color: {};", kPalette.text_white))},
           {s.email.read()}),
       ui::span({ui::style(fmt::format("font-size: 11px; color: {};", kPalette.text_muted))},
                {"changer"})});
}

ui::Element sign_in_form(const SignIn& s, const AppState& st, ui::Handler on_login) {
  const bool remembered = !st.remembered_email.empty();
  // Three cases: no remembered profile gives the address field; "Continuer" on the card gives the
  // chip; "Utiliser un autre compte" gives the address field again, though a profile is
  // remembered.
  const bool chip = remembered && !s.other_account.read();
  const std::string& error = s.error.read();
  // The first field takes the focus. No key handler: a key only edits its field, and only the
  // click on "Entrer" signs in.
  std::vector<ui::Attr> key_attrs;
  // The focus goes to one field: the key when the chip stands in for the address, else the address
  // field, which carries its own autofocus below.
  if (chip) key_attrs.push_back(ui::autofocus());
  return ui::fragment(
      {ui::p({ui::style(fmt::format("font-size: 18px; color: {}; margin-bottom: 24px;",
                                    kPalette.text_primary))},
             {remembered ? "Bienvenue à toi. Peux-tu entrer la clé ici, s'il te plaît ?"
                         : "Bienvenue, habitant. Identifie-toi pour entrer."}),
       chip ? email_chip(s)
            : form::bound_field("email", "Adresse e-mail", s.email,
                                form::field_style(" margin-bottom: 12px;"), {ui::autofocus()})
                  .key("email"),
       form::bound_field("password", "Mot de passe", s.key,
                         form::field_style(" margin-bottom: 8px;"), std::move(key_attrs))
           .key("key"),
       error.empty() ? ui::none()
                     : ui::p({ui::style(fmt::format("font-size: 12px; color: {}; margin-bottom: "
                                                    "8px;",
                                                    kPalette.danger))},
                             {error}),
       // Disabled while a sign-in runs, so a second click cannot start another one.
       main_button("🚪 Entrer", !s.busy.read(), std::move(on_login))});
}

}  // namespace

// Works on the nanosecond count, so the draw changes with the clock's smallest digits. A clock
// that ticks in microseconds yields multiples of 1000, and since 1000 % 3 is 1, all three
// greetings still come up.
std::size_t greeting_index_at(std::chrono::system_clock::time_point now) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Must precede the cast: a negative count would wrap to a huge unsigned number.
  if (ns < 0) return 0;
  return static_cast<std::size_t>(static_cast<std::uint64_t>(ns) % CONNEXION_GREETINGS.size());
}

std::string display_name(std::string_view email, std::string_view pseudonyme) {
  if (!pseudonyme.empty()) return std::string(pseudonyme);
  // Without an "@", find returns npos and substr takes the whole text. An address that begins with
  // "@" gives an empty name.
  return std::string(email.substr(0, email.find('@')));
}

}  // namespace connexion

ui::Element Connexion(ui::Scope& cx) {
  using namespace connexion;
  ui::Signal<AppState> app_state = use_app_state(cx);
  ui::Signal<velmora::AuthDb> auth_db = use_auth_db(cx);
  const AppState& st = app_state.read();
  // The values follow the field order of SignIn. `key` and `error` share a type, as do
  // `other_account` and `busy`, so swapping them would still compile. The form starts open when no
  // address is remembered.
  const SignIn s{cx.use_signal([&] { return st.remembered_email.empty(); }),
                 cx.use_signal([&] { return st.remembered_email; }),
                 cx.use_signal(std::string()),
                 cx.use_signal(std::string()),
                 cx.use_signal(std::optional<std::size_t>()),
                 cx.use_signal(false),
                 cx.use_signal(false)};
  // Covers each way of leaving the screen, also one without a successful sign-in. The address is
  // not in the list.
  cx.use_hook([&] { return form::ClearOnUnmount({s.key}); });
  cx.use_effect([s, app_state] { pick_greeting(s, app_state); });
  const ui::Spawner spawner = cx.spawner();

  // Without a remembered address the form is drawn whatever show_form holds.
  const bool show_card = !st.remembered_email.empty() && !s.show_form.read();
  ui::Element content =
      show_card ? card(s, st) : sign_in_form(s, st, [s, auth_db, app_state, spawner](ui::Event&) {
        login(s, auth_db, app_state, spawner);
      });
  return form::centred_card("420px", std::move(content));
}

}  // namespace central::screens
