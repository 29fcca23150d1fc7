/*
 * Checks how a bubble is put together, from a trigger name to finished text and buttons.
 * pick_message takes the trigger and the keys already shown and gives a catalogue entry or
 * nothing; fill_placeholders and fill_actions then put the values of a BubbleContext into its text
 * and buttons, and build_bubble joins the results. The tests share no state, and several compare
 * with literal French text, so rewording such a catalogue entry means changing it here too.
 */
#include "tuvi/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace central::tuvi {
namespace {

TEST(MessageCatalogue, EveryTriggerOfTheRulesHasMessagesAndIdsAreUnique) {
  const char* triggers[] = {"pause_sante",        "rappel_evenement",
                            "accueil_matin",      "accueil_apres_midi",
                            "accueil_soir",       "accueil_nuit",
                            "retour_absence",     "rappel_ami",
                            "suggestion_service", "specs_upgrade_commentaire",
                            "specs_ram_demande",  "specs_stockage_demande"};
  std::set<std::string_view> categories;
  std::set<std::string_view> ids;
  for (const auto& m : kMessageCatalogue) {
    categories.insert(m.category);
    EXPECT_TRUE(ids.insert(m.id).second) << m.id;
    ASSERT_GE(m.actions().size(), 1u);
    for (const auto& a : m.actions()) {
      // A button carries a target exactly when it opens a service; a target on any other kind, or
      // an OpenService without one, fails here.
      EXPECT_EQ(a.target.has_value(), a.kind == BubbleActionKind::OpenService) << m.id;
    }
  }
  // Equal counts together with the lookups below make the two sets identical, so a category added
  // to the catalogue without its trigger in this list fails as well as a missing one.
  EXPECT_EQ(categories.size(), std::size(triggers));
  for (const char* t : triggers) EXPECT_TRUE(categories.contains(t)) << t;
}

TEST(MessageCatalogue, PickWalksTheCategoryAndStartsOverWhenAllWereShown) {
  struct Case {
    const char* trigger;
    // Keys have the form "trigger:id", so an id counts as shown only under its own trigger.
    std::unordered_set<std::string> shown;
    const char* expected;  // null: no message
  };
  // The choice is the first entry not yet shown, in catalogue order, and not the one after the
  // last shown: with only matin_2 recorded the answer is matin_1. Once matin_1 to matin_3 are all
  // recorded it starts again at matin_1, and nuit_1 comes straight back for the same reason. An
  // unknown or empty trigger gives no message.
  const Case cases[] = {
      {"accueil_matin", {}, "matin_1"},
      {"accueil_matin", {"accueil_matin:matin_1"}, "matin_2"},
      {"accueil_matin", {"accueil_matin:matin_2"}, "matin_1"},
      {"accueil_matin", {"accueil_matin:matin_1", "accueil_matin:matin_2"}, "matin_3"},
      {"accueil_matin",
       {"accueil_matin:matin_1", "accueil_matin:matin_2", "accueil_matin:matin_3"},
       "matin_1"},
      // A key recorded under another trigger does not count.
      {"accueil_matin", {"accueil_soir:matin_1", "matin_1"}, "matin_1"},
      {"accueil_nuit", {"accueil_nuit:nuit_1"}, "nuit_1"},
      {"pause_sante", {"pause_sante:pause_1", "pause_sante:pause_2"}, "pause_3"},
      {"accueil_aube", {}, nullptr},
      {"", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    auto picked = pick_message(c.trigger, c.shown);
    if (c.expected == nullptr) {
      EXPECT_FALSE(picked);
      continue;
    }
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, c.expected);
    EXPECT_EQ(picked->category, c.trigger);
  }
}

TEST(MessageFilling, Durations) {
  struct Case {
    std::uint32_t minutes;
    const char* text;
  };
  // Below 60 the unit is "min". From 60 on, whole hours drop the minutes and other values pad them
  // to two digits: 125 is 2 h and 5 min, hence "2h05". Hours do not roll over into days, so 1500
  // gives "25h".
  for (const Case& c :
       {Case{0, "0 min"}, Case{45, "45 min"}, Case{59, "59 min"}, Case{60, "1h"}, Case{61, "1h01"},
        Case{90, "1h30"}, Case{120, "2h"}, Case{125, "2h05"}, Case{1500, "25h"}}) {
    EXPECT_EQ(duration_text(c.minutes), c.text) << c.minutes;
    BubbleContext context;
    context.session_minutes = c.minutes;
    EXPECT_EQ(fill_placeholders("[{duree}]", context), std::string("[") + c.text + "]");
  }
}

TEST(MessageFilling, PlaceholderTable) {
  // Holds all three day counts at once, so {jours} has to choose: the absence (4) wins over the
  // friend (9) and the service (20).
  BubbleContext all;
  all.pseudo = "Lune";
  all.absence_days = 4;
  all.neglected_friend = "Mo";
  all.friend_idle_days = 9;
  all.neglected_service = "Club Lecture";
  all.service_idle_days = 20;
  all.upcoming_event = "Réunion";
  // Without absence_days the friend's 9 days come next, although the service's 20 are set too.
  BubbleContext friend_only;
  friend_only.neglected_friend = "Mo";
  friend_only.friend_idle_days = 9;
  friend_only.neglected_service = "Club Lecture";
  friend_only.service_idle_days = 20;
  BubbleContext service_only;
  // The accented capital shows that the id made for {service_id} is lower-cased beyond ASCII:
  // "élan_vert".
  service_only.neglected_service = "Élan Vert";
  service_only.service_idle_days = 20;
  // pseudo is no option and keeps its default, so {pseudo} still becomes "habitant" while the
  // other placeholders stay as written.
  BubbleContext none;  // every option absent
  // Its values look like placeholders themselves. Filling goes over the template once, so {pseudo}
  // brings in the text "{duree} {ami}" and that text is not expanded.
  BubbleContext hostile;
  hostile.pseudo = "{duree} {ami} <script>alert(1)</script>";
  hostile.neglected_friend = "{pseudo}";
  hostile.session_minutes = 5;

  struct Case {
    const char* name;
    const BubbleContext* context;
    const char* text;
    const char* expected;
  };
  // In the stray brace row "{pseudo " has no closing brace of its own and stays, while
  // "{{pseudo}}" loses only its inner pair and becomes "{Lune}".
  const Case cases[] = {
      {"no placeholder", &all, "Mon disque s'essouffle — un peu de ménage ? 🧹",
       "Mon disque s'essouffle — un peu de ménage ? 🧹"},
      {"pseudo, every occurrence", &all, "{pseudo} et {pseudo}", "Lune et Lune"},
      {"absence days win {jours}", &all,
       "Tu n'as pas donné de nouvelles à {ami} depuis {jours} jours.",
       "Tu n'as pas donné de nouvelles à Mo depuis 4 jours."},
      {"friend days before service days", &friend_only, "{jours}", "9"},
      {"service days last", &service_only, "{jours} {service} {service_id}",
       "20 Élan Vert élan_vert"},
      {"event", &all, "📅 Rappel : « {evenement} » dans moins d'une heure !",
       "📅 Rappel : « Réunion » dans moins d'une heure !"},
      {"absent options stay", &none, "{jours} {ami} {service} {service_id} {evenement} {pseudo}",
       "{jours} {ami} {service} {service_id} {evenement} habitant"},
      {"unknown names and stray braces stay", &all, "{nom} {pseudo {{pseudo}} }{",
       "{nom} {pseudo {Lune} }{"},
      {"inserted values are not read again", &hostile, "{pseudo} / {ami} / {duree}",
       "{duree} {ami} <script>alert(1)</script> / {pseudo} / 5 min"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill_placeholders(c.text, *c.context), c.expected);
  }
}

TEST(MessageFilling, ServiceSuggestionActionsAndBubble) {
  BubbleContext context;
  context.neglected_service = "Club Lecture";
  context.service_idle_days = 20;
  auto message = pick_message("suggestion_service", {});
  ASSERT_TRUE(message);
  auto actions = fill_actions(message->actions(), context);
  ASSERT_EQ(actions.size(), 2u);
  // The label receives the service's display name and the target its id, both derived from
  // neglected_service.
  EXPECT_EQ(actions[0],
            (BubbleAction{"Ouvrir Club Lecture", "club_lecture", BubbleActionKind::OpenService}));
  EXPECT_EQ(actions[1], (BubbleAction{"Pas maintenant", std::nullopt, BubbleActionKind::Dismiss}));

  auto bubble = build_bubble(fill_placeholders(message->text, context), message->category,
                             message->id, actions);
  EXPECT_EQ(bubble.message,
            "Tu n'as pas ouvert Club Lecture depuis un moment. Envie d'y faire un tour ?");
  EXPECT_EQ(bubble.category, "suggestion_service");
  EXPECT_EQ(bubble.id, "service_1");
  EXPECT_EQ(bubble.actions, actions);

  // Fixed targets and pause buttons.
  auto event = fill_actions(pick_message("rappel_evenement", {})->actions(), context);
  // This target is written in the catalogue: it stays the same although the context still names
  // Club Lecture.
  EXPECT_EQ(event[0], (BubbleAction{"Voir dans Plenvo", "plenvo", BubbleActionKind::OpenService}));
  auto pause = fill_actions(pick_message("pause_sante", {})->actions(), context);
  EXPECT_EQ(pause[0],
            (BubbleAction{"Je prends une pause", std::nullopt, BubbleActionKind::TakePause}));
}

TEST(MessageFilling, MorningGreetingAsTheTaskBuildsIt) {
  BubbleContext context;
  context.pseudo = "pingouin";
  auto message = pick_message("accueil_matin", {});
  ASSERT_TRUE(message);
  // The literal is cut after \xB7 and \xA9 because a hex escape takes in as many hex digits as
  // follow, and the next letter, "e", is one. Joining the pieces would change the escape.
  EXPECT_EQ(fill_placeholders(message->text, context),
            "Bonjour pingouin ! \xF0\x9F\x8C\x85 Pr\xC3\xAAt\xC2\xB7"
            "e pour une nouvelle journ\xC3\xA9"
            "e ?");
}

}  // namespace
}  // namespace central::tuvi
