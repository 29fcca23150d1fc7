// The bubble task, overlay and handlers on the test host, inside a small root that provides a
// real AppContext (profile store in a temporary folder, service manager under a temporary
// LOCALAPPDATA) and starts bubble tasks the way the App's effect does.
#include "tuvi/bubble.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app.h"
#include "app_context.h"
#include "test_support.h"
#include "ui/test_host.h"

namespace central {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tuvi::AssistantBubble;
using tuvi::BubbleAction;
using tuvi::BubbleActionKind;

// The hour picks the greeting: 09:30 falls under "accueil_matin", while the 23:05 used in a later
// test gives "accueil_nuit".
const tuvi::UtcTime kMorning = sys_days{2025y / June / 2} + 9h + 30min;  // 09:30 UTC

struct RootProps {
  AppContext context;
  tuvi::BubbleSignal bubble;
  app::UtcClock clock;
  ui::Signal<bool> task_owner_shown;  // false unmounts the component that owns the tasks
  // Clock and owner signal are left out, so props that differ in those alone count as equal. That
  // does no harm here: the clock reads the fixture's current time when called, and Root reads the
  // owner signal itself.
  bool operator==(const RootProps& o) const {
    return context.app_state == o.context.app_state && bubble == o.bubble;
  }
};

// Owns the bubble tasks: like the App's effect, it starts one whenever AppState changes and a
// bubble is due.
ui::Element TaskOwner(ui::Scope& cx, const RootProps& p) {
  auto app_state = use_app_state(cx);
  // Copies, because the effect can run after this render has returned and must not refer to the
  // props passed in here.
  AppContext context = p.context;
  tuvi::BubbleSignal bubble = p.bubble;
  app::UtcClock clock = p.clock;
  // The spawner comes from this component's scope, which ties the tasks to it: once it is
  // unmounted, a task still waiting writes nothing.
  auto spawner = cx.spawner();
  cx.use_effect([app_state, context, bubble, clock, spawner] {
    // Reading AppState inside the effect is what makes it run again on each change. An empty
    // snapshot means no bubble is due, for instance with nobody signed in or a bubble already
    // shown.
    auto snapshot = app::bubble_snapshot(app_state.read(), context, bubble);
    if (!snapshot) return;
    // Puts the fixture's clock in place before the task starts, so the greeting depends on the
    // test's time and not on the machine's.
    snapshot->utc_now = clock;
    spawner.spawn(app::bubble_task(std::move(*snapshot)));
  });
  return ui::none();
}

ui::Element Root(ui::Scope& cx, const RootProps& p) {
  cx.provide_context(p.context);
  auto handlers = cx.use_hook([&] {
    // The handlers capture these copies instead of the props reference. The clock is called when a
    // button is clicked, so a recorded pause carries the time of the click, not that of the
    // render.
    auto bubble = p.bubble;
    auto app_state = p.context.app_state;
    auto clock = p.clock;
    return tuvi::TuviBubbleOverlayProps{
        bubble, ui::Callback<void(const BubbleAction&)>([=](const BubbleAction& action) {
          app::on_bubble_action(bubble, app_state, action, clock());
        }),
        ui::Callback<void()>([=] { app::on_bubble_close(bubble, app_state, clock()); })};
  });
  // Only the task owner hangs on the signal. The overlay stays mounted either way, so a bubble
  // written by a task that outlived its owner would still show up.
  return ui::div({}, {p.task_owner_shown.read() ? ui::component(TaskOwner, p) : ui::none(),
                      ui::component(tuvi::TuviBubbleOverlay, handlers)});
}

class BubbleFixture : public testing::Test {
 protected:
  BubbleFixture() {
    // The context needs the manager and the store folder, so it is built here, once the members
    // exist, and kept behind a pointer until then.
    auto made = app::init_app_context(manager_, store_dir_.path());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    context_ = std::make_unique<AppContext>(std::move(*made));
  }

  ui::Element root() {
    // The clock captures the fixture and reads its time at each call, so a test can change the
    // time after the page has been built.
    return ui::component(Root, RootProps{*context_, bubble_, [this] { return now_; }, owner_});
  }
  ui::Signal<AppState> app_state() const { return context_->app_state; }
  const AppState& state() const { return context_->app_state.peek(); }

  // Also ends the first run, since a signed-in profile alone would not get a bubble. A missing
  // pseudonym and an empty one are kept apart, because they are greeted differently.
  void sign_in(std::optional<std::string> pseudonyme) {
    velmora::Profile profile;
    profile.id = "p-1";
    profile.email = "lune@example.org";
    profile.pseudonyme = std::move(pseudonyme);
    app_state().update([&](AppState& st) {
      st.first_run = false;
      st.current_profile = profile;
    });
  }

  // Declared ahead of the manager on purpose: members are built in this order and destroyed in
  // reverse, so the temporary LOCALAPPDATA is in place for the manager's whole life.
  test::LocalAppData local_app_data_;
  test::TempDir store_dir_;
  ServiceManager manager_;
  std::unique_ptr<AppContext> context_;
  tuvi::BubbleSignal bubble_{std::nullopt};
  ui::Signal<bool> owner_{true};
  // Independent of the host's timers: advancing the host runs delays but leaves this time alone,
  // so the greeting's hour changes only when a test sets it.
  tuvi::UtcTime now_ = kMorning;
};

TEST_F(BubbleFixture, ShowsTheGreetingAfterTwoAndAHalfSecondsOnceARun) {
  ui::TestHost host(root());
  host.advance(10s);  // nobody signed in: no task
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));

  sign_in("pingouin");
  // 2499 ms and then 1 ms more pin the delay at exactly 2.5 seconds, counted from the sign-in and
  // not from the ten seconds before it.
  host.advance(2499ms);
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));
  EXPECT_FALSE(state().bubble_shown);
  host.advance(1ms);
  ASSERT_TRUE(host.select(".tuvi-bubble-overlay"));
  EXPECT_EQ(host.select(".tuvi-bubble > p").text(),
            "Bonjour pingouin ! 🌅 Prêt·e pour une nouvelle journée ?");
  auto buttons = host.select_all(".tuvi-action-btn");
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].text(), "Merci Tuvi");

  // Showing the bubble is what records it, before any button is clicked. The flag stops a second
  // one, and the engine keeps the key, the trigger and the count.
  EXPECT_TRUE(state().bubble_shown);
  EXPECT_EQ(state().bubble_engine.shown_count, 1u);
  EXPECT_EQ(state().bubble_engine.shown_keys,
            (std::unordered_set<std::string>{"accueil_matin:matin_1"}));
  EXPECT_EQ(state().bubble_engine.shown_triggers,
            (std::unordered_set<std::string>{"accueil_matin"}));

  EXPECT_TRUE(host.click(buttons[0]));
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));
  EXPECT_FALSE(state().bubble_engine.last_pause_at);          // a greeting records no pause
  app_state().update([](AppState& st) { st.search = "x"; });  // the effect runs again
  // A minute is far beyond the 2.5-second delay, so a second task would have shown its bubble by
  // now; the count of 1 confirms that none did.
  host.advance(1min);
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));
  EXPECT_EQ(state().bubble_engine.shown_count, 1u);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST_F(BubbleFixture, NoBubbleTaskDuringOnboardingOrTheQuestionnaire) {
  ui::TestHost host(root());
  sign_in("pingouin");
  // Undoes the flag that sign_in has just cleared, before the host advances.
  app_state().update([](AppState& st) { st.first_run = true; });
  host.advance(5s);
  app_state().update([](AppState& st) {
    st.first_run = false;
    st.questionnaire_pending = true;
  });
  // Five seconds is twice the delay, so a task started during either phase would have written its
  // bubble by now.
  host.advance(5s);
  EXPECT_FALSE(bubble_.peek());
  EXPECT_FALSE(state().bubble_shown);

  // Clearing the flag is itself an AppState change, so the effect runs again and the full 2.5
  // seconds start from here.
  app_state().update([](AppState& st) { st.questionnaire_pending = false; });
  host.advance(2500ms);
  EXPECT_TRUE(bubble_.peek());
}

TEST_F(BubbleFixture, TheGreetingFollowsTheUtcHourAndAProfileWithoutPseudonymIsHabitant) {
  now_ = sys_days{2025y / June / 2} + 23h + 5min;
  ui::TestHost host(root());
  sign_in(std::nullopt);
  host.advance(2500ms);
  ASSERT_TRUE(bubble_.peek());
  EXPECT_EQ(bubble_.peek()->category, "accueil_nuit");
  EXPECT_EQ(host.select(".tuvi-bubble > p").text(),
            "Encore debout, habitant ? 🦉 Je veille avec toi.");
}

TEST_F(BubbleFixture, ATaskWhoseOwnerLeftThePageWritesNothing) {
  ui::TestHost host(root());
  sign_in("pingouin");
  // Leaves the task with half a second to wait. The owner is then removed, and the host settles so
  // that the unmount takes effect before the remaining time passes.
  host.advance(2s);
  owner_.set(false);
  host.run_until_idle();
  host.advance(5s);
  EXPECT_FALSE(bubble_.peek());
  EXPECT_FALSE(state().bubble_shown);
  EXPECT_EQ(state().bubble_engine.shown_count, 0u);
}

TEST_F(BubbleFixture, SwitchedOffBubblesShowNothingAndRecordNothing) {
  // Set before the page exists, so no task can start while bubbles are still on.
  app_state().update([](AppState& st) { st.settings.bulles_actives = false; });
  ui::TestHost host(root());
  sign_in("pingouin");
  host.advance(5s);
  EXPECT_FALSE(bubble_.peek());
  EXPECT_FALSE(state().bubble_shown);
  EXPECT_EQ(state().bubble_engine.shown_count, 0u);
}

TEST_F(BubbleFixture, SnapshotAndContext) {
  sign_in(std::nullopt);
  // Called directly, without a page, to check which values a task would be given.
  auto snapshot = app::bubble_snapshot(state(), *context_, bubble_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pseudo, "habitant");
  sign_in("");  // an empty pseudonyme is used as it is
  snapshot = app::bubble_snapshot(state(), *context_, bubble_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pseudo, "");

  struct Case {
    std::uint8_t frequency;
    std::uint32_t quota;
  };
  // Frequencies 0, 1 and 2 give quotas of 2, 5 and 10. The shown count of 3 is passed on unchanged
  // even where it exceeds the quota of 2, so the context reports the numbers and does not apply
  // the limit.
  for (const Case& c : {Case{0, 2}, Case{1, 5}, Case{2, 10}}) {
    snapshot->settings.bubble_frequency = c.frequency;
    snapshot->engine.shown_count = 3;
    tuvi::BubbleContext context = app::bubble_context(*snapshot, kMorning);
    EXPECT_EQ(context.quota, c.quota) << int(c.frequency);
    EXPECT_EQ(context.shown_count, 3u);
    EXPECT_EQ(context.now, kMorning);
    EXPECT_EQ(context.session_minutes, 0u);
  }

  app_state().update([](AppState& st) { st.bubble_shown = true; });
  // With the flag set there is no snapshot, even though the profile is still signed in; this is
  // what limits a run to one greeting.
  EXPECT_FALSE(app::bubble_snapshot(state(), *context_, bubble_));
}

// Text and id are fixed because the handlers act on the other two parts: the category decides what
// closing records, and the action what a button does.
AssistantBubble bubble_with(std::string category, std::vector<BubbleAction> actions) {
  return AssistantBubble{"Texte", std::move(category), "id_1", std::move(actions)};
}

TEST_F(BubbleFixture, OverlayIsDrawnAsSpecifiedWithPrimaryAndSecondaryButtons) {
  ui::TestHost host(root());
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));
  // Written straight into the signal the overlay draws from. Nobody is signed in, so no task can
  // replace it during the test.
  bubble_.set(bubble_with("pause_sante",
                          {{"Je prends une pause", std::nullopt, BubbleActionKind::TakePause},
                           {"Plus tard", std::nullopt, BubbleActionKind::Dismiss}}));
  host.run_until_idle();
  // The two container styles are compared as whole strings, so a reordered property or changed
  // spacing fails the test. The buttons further down are matched by fragments.
  EXPECT_EQ(host.select(".tuvi-bubble-overlay").attr("style"),
            "position: fixed; bottom: 128px; right: 16px; z-index: 900; "
            "max-height: calc(100vh - 144px); max-width: calc(100vw - 32px); display: flex; "
            "flex-direction: column; animation: tuvi-slide-up 200ms ease-out;");
  EXPECT_EQ(host.select(".tuvi-bubble").attr("style"),
            "max-width: 360px; min-width: 280px; min-height: 0; padding: 16px; overflow-y: auto; "
            "background: "
            "linear-gradient(135deg, #2d3748 0%, #1a202c 100%); border: 1px solid #4a5568; "
            "border-radius: 12px; box-shadow: 0 8px 32px rgba(0, 0, 0, 0.4); color: #f7fafc; "
            "font-family: 'Segoe UI', sans-serif;");
  auto close = host.find_role("button", "✕");
  ASSERT_TRUE(close);
  EXPECT_EQ(close.attr("title"), "Fermer");
  EXPECT_EQ(close.attr("class"), "tuvi-close-btn");
  // The title has no selector of its own here, so it is reached as the first child next to the
  // close button. Its text joins the flower and the name without a blank because they are two
  // separate elements.
  auto title = close.parent().children()[0];
  EXPECT_EQ(title.text(), "🌸Tuvi");
  EXPECT_EQ(title.children().size(), 2u);

  auto buttons = host.select_all(".tuvi-action-btn");
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].text(), "Je prends une pause");
  EXPECT_NE(buttons[0].attr("style")->find("background: linear-gradient(135deg, #e91e63 0%, "
                                           "#c2185b 100%); color: white;"),
            std::string::npos);
  EXPECT_NE(buttons[0].attr("style")->find("border: none;"), std::string::npos);
  EXPECT_NE(buttons[1].attr("style")->find("border: 1px solid #4a5568; background: transparent; "
                                           "color: #a0aec0;"),
            std::string::npos);

  bubble_.set(bubble_with("accueil_soir", {}));  // no actions: no button row
  host.run_until_idle();
  EXPECT_TRUE(host.select_all(".tuvi-action-btn").empty());
  // The header and the text are the two children left; an empty button row would make three.
  EXPECT_EQ(host.select(".tuvi-bubble").children().size(), 2u);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST_F(BubbleFixture, ActionsOpenAServiceRecordAPauseOrOnlyDismiss) {
  ui::TestHost host(root());
  // Puts a bubble up by hand and lets the page settle, so the buttons exist when the next line
  // looks for them. Each click below hides the bubble, so it is called again for the next one.
  auto show = [&](AssistantBubble b) {
    bubble_.set(std::move(b));
    host.run_until_idle();
  };
  // Copied before any action runs, so the later comparison is against the section from the start.
  const HeaderSection section = state().section;

  // OpenService with a listed id: the tab is appended and active; the header section stays.
  show(bubble_with("rappel_evenement",
                   {{"Voir dans Plenvo", "plenvo", BubbleActionKind::OpenService},
                    {"OK", std::nullopt, BubbleActionKind::Dismiss}}));
  EXPECT_TRUE(host.click(host.find_role("button", "Voir dans Plenvo")));
  ASSERT_EQ(state().tabs.size(), 2u);
  EXPECT_EQ(state().tabs[1].service_id, "plenvo");
  EXPECT_EQ(state().tabs[1].title, "Plenvo");
  EXPECT_EQ(state().active_tab, 1u);
  EXPECT_EQ(state().section, section);
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));

  // The same again with the tab already open only shows it.
  app_state().update([](AppState& st) { st.active_tab = 0; });
  // Home was made active just before, so index 1 afterwards shows that the click brought the
  // existing tab forward, while the count of 2 shows that no duplicate was opened.
  show(bubble_with("rappel_evenement", {{"Ouvrir", "plenvo", BubbleActionKind::OpenService}}));
  host.click(host.find_role("button", "Ouvrir"));
  EXPECT_EQ(state().tabs.size(), 2u);
  EXPECT_EQ(state().active_tab, 1u);

  // An id that names no listed service, or no payload: only hidden.
  for (std::optional<std::string> payload :
       {std::optional<std::string>("nulle_part"), std::optional<std::string>("Plenvo"),
        std::optional<std::string>()}) {
    // "Plenvo" fails as "nulle_part" does: the payload is compared with the id "plenvo" exactly,
    // capitals included, and not with the title.
    show(bubble_with("suggestion_service", {{"Ouvrir", payload, BubbleActionKind::OpenService}}));
    host.click(host.find_role("button", "Ouvrir"));
    EXPECT_EQ(state().tabs.size(), 2u);
    EXPECT_FALSE(bubble_.peek());
  }

  // Dismiss on a pause reminder records nothing; the pause button records the current time.
  show(bubble_with("pause_sante",
                   {{"Je prends une pause", std::nullopt, BubbleActionKind::TakePause},
                    {"Plus tard", std::nullopt, BubbleActionKind::Dismiss}}));
  host.click(host.find_role("button", "Plus tard"));
  EXPECT_FALSE(state().bubble_engine.last_pause_at);
  EXPECT_FALSE(bubble_.peek());
  show(bubble_with("pause_sante",
                   {{"Je prends une pause", std::nullopt, BubbleActionKind::TakePause}}));
  // Moved on after the bubble is shown and before the click, so the recorded 10:30 can only be the
  // time of the click.
  now_ = kMorning + 1h;
  host.click(host.find_role("button", "Je prends une pause"));
  EXPECT_EQ(state().bubble_engine.last_pause_at, kMorning + 1h);
  EXPECT_FALSE(bubble_.peek());
}

TEST_F(BubbleFixture, CloseRecordsAPauseOnlyForAPauseBubble) {
  ui::TestHost host(root());
  // The close button carries no action, so the handler has just the bubble's category to go by.
  // The single button offered is a Dismiss, which plays no part here.
  auto close_bubble = [&](std::string category) {
    bubble_.set(
        bubble_with(std::move(category), {{"OK", std::nullopt, BubbleActionKind::Dismiss}}));
    host.run_until_idle();
    EXPECT_TRUE(host.click(host.find_role("button", "✕")));
    EXPECT_FALSE(bubble_.peek());
  };
  // The greeting has to be closed first: once a pause is recorded, the empty check below could no
  // longer tell whether the greeting had written one.
  close_bubble("accueil_matin");
  EXPECT_FALSE(state().bubble_engine.last_pause_at);
  now_ = kMorning + 2h;
  close_bubble("pause_sante");
  EXPECT_EQ(state().bubble_engine.last_pause_at, kMorning + 2h);
}

TEST_F(BubbleFixture, BubbleTextsStayLiteral) {
  ui::TestHost host(root());
  bubble_.set(
      AssistantBubble{"<script>alert(1)</script>",
                      "accueil_matin",
                      "matin_1",
                      {{"<img src=x onerror=alert(1)>", std::nullopt, BubbleActionKind::Dismiss}}});
  host.run_until_idle();
  EXPECT_EQ(host.select(".tuvi-bubble > p").text(), "<script>alert(1)</script>");
  EXPECT_EQ(host.select(".tuvi-action-btn").text(), "<img src=x onerror=alert(1)>");
  // Comparing the text is not enough on its own; finding no script or img element shows that the
  // markup was not turned into nodes.
  EXPECT_TRUE(host.select_all("script").empty());
  EXPECT_TRUE(host.select_all("img").empty());

  // A pseudonym holding markup reaches the page as text too.
  sign_in("<img src=x onerror=alert(1)>");
  // The bubble set by hand did not touch AppState, so its shown flag is still false. The greeting
  // task therefore runs and replaces that bubble after its usual delay.
  host.advance(2500ms);
  EXPECT_EQ(host.select(".tuvi-bubble > p").text(),
            "Bonjour <img src=x onerror=alert(1)> ! 🌅 Prêt·e pour une nouvelle journée ?");
  EXPECT_TRUE(host.select_all("img").empty());
}

}  // namespace
}  // namespace central
