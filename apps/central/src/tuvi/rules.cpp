/*
 * Decides which bubble, if any, is due, by testing the rules from top to bottom and returning at
 * the first that applies. The three checks that silence everything come first, then the pause and
 * event rules, the greeting, and last the milder suggestions. Most rules also consult the shown
 * triggers, so they fire once per run. Nothing is written here: until the caller records the
 * bubble, the same input gives the same decision.
 */
#include "tuvi/rules.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <algorithm>

namespace central::tuvi {

namespace {

// Two hours between a pause taken and the next reminder.
constexpr std::int64_t kPauseSpacingSeconds = 7200;

bool not_yet_shown(const BubbleEngineState& state, std::string_view trigger) {
  // The set is keyed by std::string without transparent lookup, so the view has to be converted
  // first.
  return !state.shown_triggers.contains(std::string(trigger));
}

bool pause_due(const BubbleContext& c, const BubbleEngineState& state, UtcTime clock_now) {
  // A threshold of 0 turns the reminder off; without that test a session of 0 minutes would
  // already be due.
  if (!c.pause_reminders || c.seuil_pause < 1 || c.session_minutes < c.seuil_pause) return false;
  if (state.last_pause_at) {
    // duration_cast truncates towards zero; a pause dated in the future counts as too recent.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_now - *state.last_pause_at);
    // An age of 7199 s is still too recent and 7200 s is enough.
    if (age.count() < kPauseSpacingSeconds) return false;
  }
  return not_yet_shown(state, "pause_sante");
}

}  // namespace

BubbleContext BubbleContext::make_default(UtcTime now) {
  BubbleContext context;
  context.now = now;
  return context;
}

BubbleContext BubbleContext::make_default() {
  return make_default(std::chrono::system_clock::now());
}

// Callers give trigger and kind together or leave both empty; an empty trigger means no bubble.
TriggerDecision make_decision(std::string_view reason, std::optional<std::string_view> trigger,
                              std::optional<TriggerKind> kind) {
  TriggerDecision d;
  d.reason = std::string(reason);
  if (trigger) d.trigger = std::string(*trigger);
  d.kind = kind;
  return d;
}

std::string_view time_of_day_bucket(const BubbleContext& context) {
  if (!context.now) return "apres_midi";
  // Taking off the start of the UTC day leaves the time of day: 11:59 gives hour 11, "matin".
  // Hours 23 and 0 to 5 match no range and fall to "nuit".
  auto since_midnight = *context.now - std::chrono::floor<std::chrono::days>(*context.now);
  auto hour = std::chrono::floor<std::chrono::hours>(since_midnight).count();
  if (hour >= 6 && hour <= 11) return "matin";
  if (hour >= 12 && hour <= 17) return "apres_midi";
  if (hour >= 18 && hour <= 22) return "soir";
  return "nuit";
}

// Names differing only in case or in space against "_" share a key. Entries of reminded_events
// must be made with this function to be found.
std::string event_key(std::string_view event_name) {
  std::string key(event_name);
  std::replace(key.begin(), key.end(), ' ', '_');
  return platform::unicode::to_lower(key);
}

TriggerDecision evaluate_triggers(const BubbleContext& c, const BubbleEngineState& state,
                                  UtcTime clock_now) {
  if (!c.bulles_actives) return make_decision("bulles_actives=false", {}, {});
  if (c.dnd_actif) return make_decision("dnd_actif=true", {}, {});
  // A quota of 0 silences every rule, pauses and events included.
  if (c.shown_count >= c.quota) return make_decision("quota bulles atteint", {}, {});

  if (pause_due(c, state, clock_now)) {
    return make_decision("session >= seuil_pause", "pause_sante", TriggerKind::Pause);
  }
  // Remembered per event and not per trigger, so a second event can still be announced in the same
  // run.
  if (c.event_soon && c.upcoming_event &&
      !state.reminded_events.contains(event_key(*c.upcoming_event))) {
    return make_decision("evenement < 1h", "rappel_evenement", TriggerKind::Event);
  }
  if (c.greeting_enabled) {
    // With nothing shown yet this branch always returns, so the rules below are reached only after
    // a first bubble or with greetings off. The absence rule needs both greetings on and a count
    // above 0.
    if (c.shown_count == 0) {
      std::string_view bucket = time_of_day_bucket(c);
      std::string_view trigger = bucket == "matin"        ? "accueil_matin"
                                 : bucket == "apres_midi" ? "accueil_apres_midi"
                                 : bucket == "soir"       ? "accueil_soir"
                                                          : "accueil_nuit";
      return make_decision("premiere connexion", trigger, TriggerKind::Greeting);
    }
    if (c.absence_days && *c.absence_days >= 3 && not_yet_shown(state, "retour_absence")) {
      return make_decision(fmt::format("absence {} jours", *c.absence_days), "retour_absence",
                           TriggerKind::Absence);
    }
  }
  if (c.neglected_friend && c.friend_idle_days >= 7 && not_yet_shown(state, "rappel_ami")) {
    return make_decision(fmt::format("ami delaisse {} jours", c.friend_idle_days), "rappel_ami",
                         TriggerKind::Friend);
  }
  if (c.neglected_service && c.service_idle_days >= 14 &&
      not_yet_shown(state, "suggestion_service")) {
    return make_decision(fmt::format("service delaisse {} jours", c.service_idle_days),
                         "suggestion_service", TriggerKind::Service);
  }
  if (c.specs_improved && not_yet_shown(state, "specs_upgrade_commentaire")) {
    return make_decision("specs ameliorees", "specs_upgrade_commentaire", TriggerKind::Specs);
  }
  // The lower bound keeps the unknown value 0 from being taken for a small memory; the disk rule
  // below excludes 0 likewise.
  if (c.ram_mb >= 1 && c.ram_mb <= 511 && not_yet_shown(state, "specs_ram_demande")) {
    return make_decision("RAM < 512 MB", "specs_ram_demande", TriggerKind::Specs);
  }
  if (c.disk_free_gb > 0.0F && c.disk_free_gb < 1.0F &&
      not_yet_shown(state, "specs_stockage_demande")) {
    return make_decision("disk < 1 GB", "specs_stockage_demande", TriggerKind::Specs);
  }
  return make_decision("aucune condition remplie", {}, {});
}

TriggerDecision evaluate_triggers(const BubbleContext& context, const BubbleEngineState& state) {
  return evaluate_triggers(context, state, std::chrono::system_clock::now());
}

}  // namespace central::tuvi
