/*
 * Drives the onboarding card as a sequence of numbered steps: 0 to 2 collect the account details
 * and any later value shows the questionnaire. Each step recomputes from the signals whether its
 * forward button is enabled, and moving on only writes `step`. The last account step calls
 * sign_up, which checks the input and spawns sign_up_task; that task creates the profile away from
 * the UI thread, then publishes it before changing the step. A failure leaves the person on the
 * key step with the typed texts intact and a message shown.
 */
#include "screens/rite_entree.h"

#include <fmt/format.h>
#include <velmora/auth/db.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <utility>

#include "app_context.h"
#include "screens/form_fields.h"
#include "screens/password_strength.h"
#include "screens/questionnaire.h"
#include "screens/step_indicator.h"
#include "theme.h"
#include "ui/blocking.h"

namespace central::screens {
namespace rite_entree {
namespace {

// Equal by arithmetic, not by meaning: one counts the bars, the other is the first step number
// after 0, 1 and 2. Adding an account step changes both, and the cases in RiteEntree.
constexpr std::uint8_t kAccountSteps = 3;
constexpr std::uint8_t kQuestionnaireStep = 3;

// The dialogue's local state besides the questionnaire's answers.
struct Dialogue {
  // 0 is the name, 1 the e-mail, 2 the key, kQuestionnaireStep the questionnaire.
  ui::Signal<std::uint8_t> step;
  ui::Signal<std::string> pseudonyme;
  ui::Signal<std::string> email;
  // Kept exactly as typed, spaces included, and emptied with the confirmation once the profile
  // exists.
  ui::Signal<std::string> key;
  ui::Signal<std::string> confirmation;
  ui::Signal<std::string> error;  // empty: none
  // None until the sign-up succeeds; the questionnaire's submission then takes it.
  ui::Signal<std::optional<velmora::Profile>> pending_profile;
  ui::Signal<std::uint8_t> category;
  ui::Signal<bool> busy;  // a sign-up is running
};

// Runs the key digest off the UI thread, then reports in the order the dialogue relies on:
// remembered, kept for the questionnaire, current in AppState, then the questionnaire shown.
boost::asio::awaitable<void> sign_up_task(Dialogue d, velmora::AuthDb db,
                                          ui::Signal<AppState> app_state, std::string email,
                                          std::string key, std::string name) {
  // Named in a statement of its own: GCC 12 destroys a capturing lambda written inside the
  // co_await expression twice.
  auto create = [db, email, key, name] {
    // The lambda holds copies of all its inputs, so the blocking work touches no signal of the
    // dialogue.
    auto profile = velmora::db::create_profile(db, email, key, name);
    // Not remembering it only changes what the next start pre-fills.
    if (profile) (void)velmora::db::set_current_profile_id(db, profile->id);
    return profile;
  };
  auto made = co_await ui::blocking(std::move(create));
  // Cleared before the result is examined, so that success and failure both end the busy state;
  // otherwise a failed sign-up would leave the button disabled.
  d.busy.set(false);
  if (!made) {
    d.error.set(made.error().display());
    co_return;
  }
  // Set before the questionnaire can appear, since a submission that finds no pending profile does
  // nothing.
  d.pending_profile.set(*made);
  // Both flags change in one update. Were first_run cleared in a write of its own, there would be
  // a moment with neither flag set, and App could drop this component along with its answers.
  app_state.update([&](AppState& s) {
    s.current_profile = *made;
    s.first_run = false;
    s.questionnaire_pending = true;
  });
  d.key.set(std::string());
  d.confirmation.set(std::string());
  d.step.set(kQuestionnaireStep);
  d.category.set(0);
}

void sign_up(const Dialogue& d, const ui::Signal<velmora::AuthDb>& auth_db,
             const ui::Signal<AppState>& app_state, const ui::Spawner& spawner) {
  // The button is disabled while busy only once the step is drawn again; this check also stops a
  // second click handled before that.
  if (d.busy.peek()) return;
  std::string name = form::trimmed(d.pseudonyme.peek());
  std::string email = form::trimmed(d.email.peek());
  // Not trimmed, unlike the name and e-mail: a leading or trailing space is part of the key, and
  // the comparison with the confirmation counts it too.
  std::string key = d.key.peek();
  d.error.set(std::string());
  // A refusal returns before busy is set, so there is nothing to undo.
  if (auto refusal = sign_up_refusal(email, key, d.confirmation.peek())) {
    d.error.set(std::move(*refusal));
    return;
  }
  // Set before the spawn because the task itself only ever clears it. The task receives its own
  // strings, so later typing does not affect a sign-up under way.
  d.busy.set(true);
  spawner.spawn(sign_up_task, d, auth_db.peek(), app_state, std::move(email), std::move(key),
                std::move(name));
}

// --- Pieces shared by the account steps.

ui::Element question(std::string text) {
  return ui::p({ui::style(fmt::format("font-size: 14px; margin-bottom: 16px; color: {}; "
                                      "line-height: 1.5;",
                                      kPalette.text_secondary))},
               {std::move(text)});
}

ui::Element step_bars(std::uint8_t current) {
  return ui::component(StepIndicator, StepIndicatorProps{current, kAccountSteps});
}

// When disabled, the button gets no click handler at all and on_click is dropped. `tail` is extra
// CSS appended to either style, so it must consist of complete declarations.
template <typename F>
ui::Element primary_button(std::string text, bool enabled, F on_click, std::string_view tail = {}) {
  if (!enabled) {
    return ui::button({ui::style(fmt::format("width: 100%; padding: 12px; border: none; "
                                             "border-radius: 4px; font-size: 14px; cursor: "
                                             "not-allowed; background: {}; color: {}; opacity: "
                                             "0.5;{}",
                                             kPalette.bg_raised, kPalette.text_muted, tail)),
                       ui::disabled(true)},
                      {std::move(text)});
  }
  return ui::button(
      {ui::style(form::primary_button_style(tail)), ui::on_click(std::move(on_click))},
      {std::move(text)});
}

// Only the step changes; the texts stay in their signals and reappear in the earlier step's
// fields.
ui::Element back_button(ui::Signal<std::uint8_t> step, std::uint8_t to) {
  return ui::button({ui::style(fmt::format("width: 100%; padding: 8px; background: transparent; "
                                           "border: none; color: {}; cursor: pointer; font-size: "
                                           "12px; margin-top: 4px;",
                                           kPalette.text_muted)),
                     ui::on_click([step, to] { step.set(to); })},
                    {"← Retour"});
}

ui::Element status_line(std::string text, std::string_view colour) {
  return ui::p({ui::style(fmt::format("font-size: 11px; color: {}; margin-top: 4px;", colour))},
               {std::move(text)});
}

// --- The account steps.

ui::Element name_step(const Dialogue& d) {
  // Tested on the trimmed text, so a name made of spaces keeps the button disabled. The signal
  // keeps the raw text, which sign_up trims again.
  const bool valid = !form::trimmed(d.pseudonyme.read()).empty();
  return ui::fragment(
      {step_bars(0), form::tuvi_signature(),
       question("Bienvenue à toi dans ton nouveau Velmora ULV. Avant d'emménager, peux-tu me dire "
                "quel est ton nom ?"),
       // Keyed per step, so that each step's first field is a new one and takes the focus. No key
       // handler: Enter in a field does nothing, only the buttons move between steps.
       form::bound_field("text", "Nom / pseudo", d.pseudonyme, form::field_style(),
                         {ui::autofocus()})
           .key("name"),
       primary_button("Continuer", valid, [step = d.step] { step.set(1); })});
}

ui::Element email_step(const Dialogue& d) {
  const std::string& typed = d.email.read();
  // The hint below tests the raw text for emptiness but the trimmed one for validity: an untouched
  // field shows no hint, while a single space already does.
  const bool valid = is_valid_email(form::trimmed(typed));
  return ui::fragment(
      {step_bars(1), form::tuvi_signature(),
       question("Pour pouvoir t'envoyer du courrier, peux-tu entrer ton adresse e-mail, s'il te "
                "plaît ?"),
       form::bound_field("email", "Adresse e-mail", d.email, form::field_style(), {ui::autofocus()})
           .key("email"),
       !typed.empty() && !valid
           ? status_line("Format attendu : prenom@exemple.fr", kPalette.warning)
           : ui::none(),
       primary_button("Continuer", valid, [step = d.step] { step.set(2); }),
       back_button(d.step, 0)});
}

ui::Element key_step(const Dialogue& d, const ui::Signal<velmora::AuthDb>& auth_db,
                     const ui::Signal<AppState>& app_state, const ui::Spawner& spawner) {
  const std::string& key = d.key.read();
  const std::string& confirmation = d.confirmation.read();
  const std::string& error = d.error.read();
  const bool busy = d.busy.read();
  const KeyCriteria c = key_criteria(key);
  const bool acceptable = c.length && c.capital && c.small && c.digit && c.symbol;
  // An exact comparison, the same as in sign_up_refusal. Editing the key after confirming it makes
  // this false again and disables the signature.
  const bool match = !confirmation.empty() && confirmation == key;

  ui::Element confirm_block = ui::none();
  // The confirmation field appears only once all five criteria hold. If the key stops meeting them
  // the field goes away, but its text stays in the signal and is compared again when it returns.
  if (acceptable) {
    ui::Element status = ui::none();
    if (match) {
      status = status_line("✓ Les clés correspondent", kPalette.success);
    } else if (!confirmation.empty()) {
      status = status_line("Les deux clés ne correspondent pas.", kPalette.danger);
    }
    confirm_block = ui::div(
        {ui::style("margin-top: 12px;")},
        {form::bound_field("password", "Confirmer la clé", d.confirmation, form::field_style()),
         std::move(status)});
  }
  return ui::fragment(
      {step_bars(2), form::tuvi_signature(),
       question("Pour finir, peux-tu me donner une clé pour protéger l'entrée ?"),
       form::bound_field("password", "Mot de passe", d.key,
                         form::field_style(" margin-bottom: 4px;"), {ui::autofocus()})
           .key("key"),
       ui::component(PasswordStrengthIndicator, PasswordStrengthProps{key}),
       std::move(confirm_block),
       error.empty() ? ui::none()
                     : ui::p({ui::style(fmt::format("font-size: 12px; color: {}; margin-bottom: "
                                                    "8px;",
                                                    kPalette.danger))},
                             {error}),
       // Disabled while a sign-up runs, so a second click cannot start another one.
       primary_button(
           "🖋️ Signer", acceptable && match && !busy,
           [d, auth_db, app_state, spawner] { sign_up(d, auth_db, app_state, spawner); },
           " margin-top: 12px;"),
       back_button(d.step, 1)});
}

}  // namespace

bool is_valid_email(std::string_view t) {
  if (t.size() < 5) return false;
  const auto at = t.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view domain = t.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  // front() needs a non-empty domain, which the search for "." just above has established.
  return domain.front() != '.' && t.back() != '.';
}

// Returns the first refusal only, the missing e-mail ahead of the mismatch. Address format and key
// criteria are tested by the steps that enable the buttons, not here.
std::optional<std::string> sign_up_refusal(std::string_view email, std::string_view key,
                                           std::string_view confirmation) {
  if (email.empty()) return "L'adresse e-mail est requise.";
  if (key != confirmation) return "Les deux clés ne correspondent pas.";
  return std::nullopt;
}

}  // namespace rite_entree

// Every hook runs before the switch on the step, so their order is the same at each render; a hook
// moved into one case would break that.
ui::Element RiteEntree(ui::Scope& cx) {
  using namespace rite_entree;
  ui::Signal<AppState> app_state = use_app_state(cx);
  ui::Signal<velmora::AuthDb> auth_db = use_auth_db(cx);
  auto step = cx.use_signal(std::uint8_t{0});
  auto pseudonyme = cx.use_signal(std::string());
  auto email = cx.use_signal(std::string());
  auto key = cx.use_signal(std::string());
  auto confirmation = cx.use_signal(std::string());
  auto error = cx.use_signal(std::string());
  auto pending_profile = cx.use_signal(std::optional<velmora::Profile>());
  auto category = cx.use_signal(std::uint8_t{0});
  Answers answers = use_answers(cx);
  // Filled by position: five neighbouring members are string signals, so swapping two would still
  // compile. The last initialiser is itself a hook, the one for `busy`, and runs after
  // use_answers.
  const Dialogue d{step,     pseudonyme,          email, key, confirmation, error, pending_profile,
                   category, cx.use_signal(false)};
  // Held in a hook so that it lasts as long as the component instead of ending with this render.
  cx.use_hook([&] { return form::ClearOnUnmount({d.key, d.confirmation}); });
  const ui::Spawner spawner = cx.spawner();

  ui::Element content;
  switch (d.step.read()) {
    case 0:
      content = name_step(d);
      break;
    case 1:
      content = email_step(d);
      break;
    case 2:
      content = key_step(d, auth_db, app_state, spawner);
      break;
    default:
      // Also by position, in the member order of Questionnaire. Both sides share the same signals,
      // so the profile set by sign_up_task is the one submitted.
      content = questionnaire_page({answers, d.category, d.pending_profile, auth_db, app_state});
      break;
  }
  return form::centred_card("440px", std::move(content));
}

}  // namespace central::screens
