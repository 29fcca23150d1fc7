/*
 * Checks the rules that decide which bubble, if any, is due. evaluate_triggers reads a
 * BubbleContext, a BubbleEngineState and a clock, and returns a trigger with its kind and a
 * reason, or a reason alone. The context describes the user and the session, while the state
 * remembers triggers shown, events reminded and the last pause. Expected reasons are compared word
 * for word, so they change together with the rules.
 */
#include "tuvi/rules.h"

#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>

#include "test_support.h"

namespace central::tuvi {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The date is fixed, so results do not depend on the day the tests run; only the time of day
// matters to the cases.
UtcTime utc(int hour, int minute, int second = 0) {
  return sys_days{2024y / March / 10} + hours(hour) + minutes(minute) + seconds(second);
}

// Sets the process's local time zone for one test.
class LocalZone {
 public:
  // The member is initialised before the body runs, so tzset reads the new TZ.
  explicit LocalZone(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~LocalZone() {
    // The variable has to be put back before tzset reads it again. A plain member would be
    // destroyed only after this body, leaving the C library on the test's zone.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

// In a POSIX TZ value the sign is reversed, so "UTC-14" lies east of UTC. At 08:00 UTC the local
// time is 22:00, and a rule using it would answer accueil_soir instead of accueil_matin.
TEST(BubbleRules, GreetingFollowsTheUtcHourWhateverTheLocalZone) {
  // Fourteen hours ahead of UTC: a rule reading local time would land in another bucket.
  LocalZone zone("UTC-14");
  struct Case {
    int hour, minute;
    const char* trigger;
  };
  // Both sides of each limit: night runs from 23:00 to 05:59, morning from 06:00, afternoon from
  // 12:00 and evening from 18:00.
  const Case cases[] = {
      {0, 0, "accueil_nuit"},    {5, 59, "accueil_nuit"},       {6, 0, "accueil_matin"},
      {11, 59, "accueil_matin"}, {12, 0, "accueil_apres_midi"}, {17, 59, "accueil_apres_midi"},
      {18, 0, "accueil_soir"},   {22, 59, "accueil_soir"},      {23, 0, "accueil_nuit"},
      {23, 59, "accueil_nuit"},
  };
  const BubbleEngineState empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute);
    // The clock argument stays at midnight throughout, so the greeting can only come from the
    // context's own time; taken from the clock it would be accueil_nuit each time.
    auto decision =
        evaluate_triggers(BubbleContext::make_default(utc(c.hour, c.minute)), empty, utc(0, 0));
    EXPECT_EQ(decision.trigger, c.trigger);
    EXPECT_EQ(decision.kind, TriggerKind::Greeting);
    EXPECT_EQ(decision.reason, "premiere connexion");
  }
  BubbleContext no_time = BubbleContext::make_default(utc(8, 0));
  // With no time in the context the bucket falls back to the afternoon, whatever the hour at which
  // the test runs.
  no_time.now.reset();
  EXPECT_EQ(time_of_day_bucket(no_time), "apres_midi");
  EXPECT_EQ(evaluate_triggers(no_time, empty).trigger, "accueil_apres_midi");
}

TEST(BubbleRules, DefaultsAreTheDocumentedOnes) {
  auto before = system_clock::now();
  BubbleContext c = BubbleContext::make_default();
  ASSERT_TRUE(c.now);
  // The default time is the current one, so it must lie between a reading taken before the call
  // and one taken after it.
  EXPECT_GE(*c.now, before);
  EXPECT_LE(*c.now, system_clock::now());
  EXPECT_EQ(c.pseudo, "habitant");
  EXPECT_EQ(c.seuil_pause, 120u);
  EXPECT_EQ(c.quota, 5u);
  EXPECT_EQ(c.shown_count, 0u);
  EXPECT_TRUE(c.greeting_enabled && c.bulles_actives && c.pause_reminders);
  EXPECT_FALSE(c.dnd_actif || c.event_soon || c.specs_improved);
  // These are optionals: the check is that they hold no value, not that a value is zero.
  EXPECT_FALSE(c.neglected_service || c.neglected_friend || c.upcoming_event || c.absence_days);
}

// Every case starts from a context that has already shown one bubble in this session (so the
// first greeting is out of the way) at 09:00 UTC, an empty engine state, and the clock at noon.
struct RuleCase {
  const char* name;
  std::function<void(BubbleContext&, BubbleEngineState&)> setup;
  // Empty when no bubble is due; the reason is filled in even then.
  std::optional<std::string> trigger;
  std::string reason;
};

TEST(BubbleRules, OrderAndBoundaries) {
  // Three hours after the context's 09:00 on purpose. The age of a pause is counted from this
  // clock: 7200 s before noon is 10:00, which would still be in the future if it were measured
  // from 09:00.
  const UtcTime clock_now = utc(12, 0);
  // Sets session and threshold to the same 120 minutes, the smallest session that is due.
  auto pause_due = [](BubbleContext& c) { c.session_minutes = c.seuil_pause = 120; };
  const RuleCase cases[] = {
      {"nothing applies", [](auto&, auto&) {}, std::nullopt, "aucune condition remplie"},
      {"bubbles off beat a due pause",
       [&](auto& c, auto&) {
         pause_due(c);
         c.bulles_actives = false;
         // With both switches against the bubble, the reason names bulles_actives, which shows
         // that it is looked at first.
         c.dnd_actif = true;
       },
       std::nullopt, "bulles_actives=false"},
      {"do-not-disturb beats a due pause",
       [&](auto& c, auto&) {
         pause_due(c);
         c.dnd_actif = true;
       },
       std::nullopt, "dnd_actif=true"},
      {"5 of 5 shown beats a due pause",
       [&](auto& c, auto&) {
         pause_due(c);
         c.shown_count = 5;
         c.quota = 5;
       },
       std::nullopt, "quota bulles atteint"},
      {"session at the threshold", [&](auto& c, auto&) { pause_due(c); }, "pause_sante",
       "session >= seuil_pause"},
      {"session one minute short",
       [](auto& c, auto&) {
         c.session_minutes = 119;
         c.seuil_pause = 120;
       },
       std::nullopt, "aucune condition remplie"},
      {"threshold 0 never applies",
       [](auto& c, auto&) {
         c.session_minutes = 500;
         // A plain 500 >= 0 would hold, so zero has to be treated as no threshold at all.
         c.seuil_pause = 0;
       },
       std::nullopt, "aucune condition remplie"},
      {"pause reminders off",
       [&](auto& c, auto&) {
         pause_due(c);
         c.pause_reminders = false;
       },
       std::nullopt, "aucune condition remplie"},
      {"last pause 7199 s ago",
       [&](auto& c, auto& s) {
         pause_due(c);
         s.last_pause_at = clock_now - 7199s;
       },
       std::nullopt, "aucune condition remplie"},
      {"last pause 7199.9 s ago truncates to 7199",
       [&](auto& c, auto& s) {
         pause_due(c);
         // The age is cut to whole seconds before the comparison: 7199.9 becomes 7199 and still
         // blocks, where rounding would give 7200 and let the reminder through.
         s.last_pause_at = clock_now - 7199900ms;
       },
       std::nullopt, "aucune condition remplie"},
      {"last pause 7200 s ago",
       [&](auto& c, auto& s) {
         pause_due(c);
         s.last_pause_at = clock_now - 7200s;
       },
       "pause_sante", "session >= seuil_pause"},
      {"last pause in the future",
       [&](auto& c, auto& s) {
         pause_due(c);
         // The age is -10800 s, which is below 7200 and so blocks. The difference must stay
         // signed: as an unsigned number it would be huge and count as long past.
         s.last_pause_at = clock_now + 3h;
       },
       std::nullopt, "aucune condition remplie"},
      {"pause already shown passes on to the friend rule",
       [&](auto& c, auto& s) {
         pause_due(c);
         // A pause already shown does not end the evaluation; later rules still get their turn.
         // The friend rule starts at 7 days, the value used here.
         s.shown_triggers.insert("pause_sante");
         c.neglected_friend = "Mo";
         c.friend_idle_days = 7;
       },
       "rappel_ami", "ami delaisse 7 jours"},
      {"event within the hour",
       [](auto& c, auto&) {
         c.event_soon = true;
         c.upcoming_event = "Réunion Club";
       },
       "rappel_evenement", "evenement < 1h"},
      {"event already shown as a trigger still reminds",
       [](auto& c, auto& s) {
         c.event_soon = true;
         c.upcoming_event = "Réunion Club";
         // The event rule does not consult shown_triggers, so a second event can be announced in
         // the same session.
         s.shown_triggers.insert("rappel_evenement");
       },
       "rappel_evenement", "evenement < 1h"},
      {"event key already reminded",
       [](auto& c, auto& s) {
         c.event_soon = true;
         c.upcoming_event = "Réunion Club";
         // What silences an event is its own key, in the form event_key produces, not its title.
         s.reminded_events.insert("réunion_club");
       },
       std::nullopt, "aucune condition remplie"},
      {"event not soon", [](auto& c, auto&) { c.upcoming_event = "Réunion Club"; }, std::nullopt,
       "aucune condition remplie"},
      {"soon without an event", [](auto& c, auto&) { c.event_soon = true; }, std::nullopt,
       "aucune condition remplie"},
      {"first greeting ignores what was shown before",
       [](auto& c, auto& s) {
         // A count of zero is what makes the greeting due, even if the same trigger is already
         // recorded. The context's 09:00 selects the morning.
         c.shown_count = 0;
         s.shown_triggers.insert("accueil_matin");
       },
       "accueil_matin", "premiere connexion"},
      {"greetings off skip the first greeting",
       [](auto& c, auto&) {
         c.shown_count = 0;
         c.greeting_enabled = false;
       },
       std::nullopt, "aucune condition remplie"},
      {"absence 2 days", [](auto& c, auto&) { c.absence_days = 2; }, std::nullopt,
       "aucune condition remplie"},
      {"absence 3 days", [](auto& c, auto&) { c.absence_days = 3; }, "retour_absence",
       "absence 3 jours"},
      {"absence with greetings off",
       [](auto& c, auto&) {
         c.absence_days = 30;
         // The welcome after an absence obeys the same switch as the greetings, however long the
         // absence.
         c.greeting_enabled = false;
       },
       std::nullopt, "aucune condition remplie"},
      {"absence already welcomed",
       [](auto& c, auto& s) {
         c.absence_days = 3;
         s.shown_triggers.insert("retour_absence");
       },
       std::nullopt, "aucune condition remplie"},
      {"friend 6 days",
       [](auto& c, auto&) {
         c.neglected_friend = "Mo";
         c.friend_idle_days = 6;
       },
       std::nullopt, "aucune condition remplie"},
      {"days without a friend",
       [](auto& c, auto&) {
         // Both counts are past their limits of 7 and 14 days, but without a name there is nobody
         // and nothing to mention.
         c.friend_idle_days = 40;
         c.service_idle_days = 40;
       },
       std::nullopt, "aucune condition remplie"},
      {"friend before service",
       [](auto& c, auto&) {
         c.neglected_friend = "Mo";
         c.friend_idle_days = 12;
         c.neglected_service = "Skarrow";
         c.service_idle_days = 20;
       },
       "rappel_ami", "ami delaisse 12 jours"},
      {"service 13 days",
       [](auto& c, auto&) {
         c.neglected_service = "Skarrow";
         c.service_idle_days = 13;
       },
       std::nullopt, "aucune condition remplie"},
      {"service 14 days",
       [](auto& c, auto&) {
         c.neglected_service = "Skarrow";
         c.service_idle_days = 14;
       },
       "suggestion_service", "service delaisse 14 jours"},
      {"upgraded machine", [](auto& c, auto&) { c.specs_improved = true; },
       "specs_upgrade_commentaire", "specs ameliorees"},
      {"upgrade already thanked falls to the memory rule",
       [](auto& c, auto& s) {
         c.specs_improved = true;
         c.ram_mb = 256;
         // Once the upgrade has been shown, the 256 MB are judged by the memory rule.
         s.shown_triggers.insert("specs_upgrade_commentaire");
       },
       "specs_ram_demande", "RAM < 512 MB"},
      {"ram 0 is unknown", [](auto& c, auto&) { c.ram_mb = 0; }, std::nullopt,
       "aucune condition remplie"},
      {"ram 1", [](auto& c, auto&) { c.ram_mb = 1; }, "specs_ram_demande", "RAM < 512 MB"},
      {"ram 511", [](auto& c, auto&) { c.ram_mb = 511; }, "specs_ram_demande", "RAM < 512 MB"},
      {"ram 512", [](auto& c, auto&) { c.ram_mb = 512; }, std::nullopt, "aucune condition remplie"},
      {"disk 0.0 is unknown", [](auto& c, auto&) { c.disk_free_gb = 0.0F; }, std::nullopt,
       "aucune condition remplie"},
      {"disk negative", [](auto& c, auto&) { c.disk_free_gb = -0.5F; }, std::nullopt,
       "aucune condition remplie"},
      {"disk 0.5", [](auto& c, auto&) { c.disk_free_gb = 0.5F; }, "specs_stockage_demande",
       "disk < 1 GB"},
      {"disk 1.0", [](auto& c, auto&) { c.disk_free_gb = 1.0F; }, std::nullopt,
       "aucune condition remplie"},
      {"disk already asked",
       [](auto& c, auto& s) {
         c.disk_free_gb = 0.5F;
         s.shown_triggers.insert("specs_stockage_demande");
       },
       std::nullopt, "aucune condition remplie"},
  };
  for (const RuleCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    BubbleContext context = BubbleContext::make_default(utc(9, 0));
    // Set before setup runs, so that a case can put it back to 0 and bring on the first greeting.
    context.shown_count = 1;
    BubbleEngineState state;
    rc.setup(context, state);
    // Copied after setup and compared at the end: evaluating records nothing, so asking twice with
    // the same input gives the same answer.
    const BubbleEngineState before = state;
    TriggerDecision decision = evaluate_triggers(context, state, clock_now);
    EXPECT_EQ(decision.trigger, rc.trigger);
    EXPECT_EQ(decision.reason, rc.reason);
    EXPECT_EQ(decision.kind.has_value(), rc.trigger.has_value());
    EXPECT_EQ(state, before);
  }
}

TEST(BubbleRules, EventKeysAreSpacesToUnderscoresThenFullLowerCase) {
  EXPECT_EQ(event_key("Réunion Club"), "réunion_club");
  // Each space becomes an underscore of its own, so two in a row give two, and accented capitals
  // are lowered as well.
  EXPECT_EQ(event_key("ÉTÉ  À Paris"), "été__à_paris");
  EXPECT_EQ(event_key("Straße\tIST"), "straße\tist");  // only U+0020 is replaced
}

}  // namespace
}  // namespace central::tuvi
