// The root component: the context made from the working directory's profile store, the fatal
// stop when that store cannot be opened, the screen switch, the main layout's sections, and the
// bubble effect's conditions.
#include "app.h"

#include <sys/stat.h>
#include <unistd.h>

#include "hub_fixture.h"

namespace central::test {
namespace {

// Moves the whole process into a folder for one scope. Tests declare it after the TempDir it
// enters, so it is destroyed first and the process has left the folder before TempDir's destructor
// runs. A copy would restore the old folder a second time, hence the deleted copy operations.
class ScopedCwd {
 public:
  // old_ is initialised before the body runs, so it holds the folder that was current before the
  // switch. If the switch throws, no destructor runs and the working directory is unchanged.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// Collects what App reports through its fatal callback. The callback captures this, so the log
// must stay in place and outlive the host; each test declares it before the host for that reason.
struct FatalLog {
  std::vector<std::string> messages;
  AppProps props() {
    return AppProps{ui::Callback<void(const std::string&)>(
        [this](const std::string& m) { messages.push_back(m); })};
  }
};

// The onboarding dialogue's first question.
constexpr const char* kOnboardingText =
    "Bienvenue à toi dans ton nouveau Velmora ULV. Avant d'emménager, peux-tu me dire quel est "
    "ton nom ?";

constexpr std::string_view kWrapperStyle =
    "display: flex; flex-direction: column; min-height: 100vh; background: #171a21; "
    "color: #c6d4df; font-family: 'Segoe UI', Arial, sans-serif;";

// The wrapper div with its two style sheets before the screen, on every screen.
void expect_wrapper(const ui::TestHost& host) {
  ui::TestNode wrapper = host.select("div");
  // A failed ASSERT here leaves only this helper, and the calling test goes on with its own
  // checks.
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper.attr("style"), std::string(kWrapperStyle));
  auto children = wrapper.children();
  // Two style sheets plus at least one node for the screen. This also guards the indexing below.
  ASSERT_GE(children.size(), 3u);
  EXPECT_EQ(children[0].tag(), "style");
  EXPECT_EQ(children[0].text(), kGlobalStyleSheet);
  EXPECT_EQ(children[1].tag(), "style");
  EXPECT_EQ(children[1].text(), kBubbleStyleSheet);
}

TEST(App, FirstRunInAFreshFolderShowsTheOnboardingAndCreatesTheStore) {
  LocalAppData local;
  TempDir cwd;
  // The switch must come before the host is built, because App takes its store from the working
  // directory when it mounts.
  ScopedCwd in(cwd.path());
  FatalLog fatal;
  ui::TestHost host(ui::component(App, fatal.props()));
  EXPECT_TRUE(fatal.messages.empty());
  EXPECT_TRUE(fs::is_regular_file(cwd.path() / "central.db"));
  expect_wrapper(host);
  EXPECT_TRUE(host.find_text(kOnboardingText));
  EXPECT_FALSE(host.select("header"));
  EXPECT_FALSE(host.select("footer"));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(App, RememberedProfileStartsOnTheSignInScreen) {
  LocalAppData local;
  TempDir cwd;
  {
    // The inner scope releases this handle before App opens the same store. The profile has to be
    // both created and set as current for the start-up to find it remembered.
    auto db = velmora::db::open(cwd.path());
    ASSERT_TRUE(db.ok());
    auto created = velmora::db::create_profile(*db, "zoe@example.org", "Motdepasse1!", "Zoé");
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(velmora::db::set_current_profile_id(*db, created->id).ok());
  }
  ScopedCwd in(cwd.path());
  FatalLog fatal;
  ui::TestHost host(ui::component(App, fatal.props()));
  EXPECT_TRUE(fatal.messages.empty());
  EXPECT_TRUE(host.find_text("Utiliser un autre compte"));  // the remembered profile's card
  EXPECT_FALSE(host.select("header"));
}

// Each row puts something unusable where the store belongs, then expects one fatal message, an
// empty page and an untouched folder.
TEST(App, AStoreThatCannotBeOpenedIsFatalAndNothingIsOverwritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // builds cwd/central.db
    bool needs_unprivileged;
  };
  // Kept outside the table so that the file can be compared byte for byte with what was written.
  const std::string garbage(4096, '\x5a');
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"not a database", [&](const fs::path& p) { write_file(p, garbage); }, false},
      {"no permission",
       [&](const fs::path& p) {
         write_file(p, garbage);
         fs::permissions(p, fs::perms::none);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root reads anything
    LocalAppData local;
    TempDir cwd;
    const fs::path store = cwd.path() / "central.db";
    // The obstacle has to exist before App mounts, otherwise App would create a new store as on a
    // first run.
    c.make(store);
    ScopedCwd in(cwd.path());
    FatalLog fatal;
    ui::TestHost host(ui::component(App, fatal.props()));
    // Exactly one message: the failure is neither swallowed nor reported again. The ASSERT also
    // protects the index below.
    ASSERT_EQ(fatal.messages.size(), 1u);
    // Only the chain of prefixes is compared, since the text after it depends on why the open
    // failed.
    EXPECT_TRUE(fatal.messages[0].starts_with(
        "Impossible d'ouvrir la base auth: Central auth DB: Auth DB: "))
        << fatal.messages[0];
    EXPECT_EQ(host.html(), "");
    if (fs::is_regular_file(store)) {
      // The "no permission" row removed every permission bit, so reading must be allowed again
      // before the content can be compared.
      fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read_file(store), garbage);
    } else {
      EXPECT_TRUE(fs::is_empty(store));
    }
    // Counts the folder's entries. One means that no journal, backup or replacement store was left
    // beside the original.
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd.path()), fs::directory_iterator()), 1);
  }
}

// The rows also set the precedence: first_run and questionnaire_pending each win over a signed-in
// profile, and the main layout needs a profile with both flags off.
TEST(AppShell, ScreenSwitch) {
  struct Case {
    const char* name;
    bool first_run;
    bool questionnaire_pending;
    bool signed_in;
    const char* screen;  // a text only that screen shows
  };
  const Case cases[] = {
      {"first run", true, false, false, kOnboardingText},
      {"store reset while signed in", true, false, true, kOnboardingText},
      {"questionnaire after sign-up", false, true, true, kOnboardingText},
      {"no current profile", false, false, false,
       "Bienvenue, habitant. Identifie-toi pour entrer."},
      {"signed in", false, false, true, "Velmora Central v0.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per row, so flags and profile from one row cannot reach the next.
    HubContext hub;
    ui::TestHost host(hosted(hub.context(), [] { return ui::component(AppShell); }));
    // The state is written after mounting, so the expected screen has to come from a re-render and
    // not just from the initial state.
    write_state(host, hub.app_state(), [&](AppState& s) {
      s.first_run = c.first_run;
      s.questionnaire_pending = c.questionnaire_pending;
      if (c.signed_in) s.current_profile = profile("zoe@example.org", "Zoé");
    });
    expect_wrapper(host);
    EXPECT_TRUE(host.find_text(c.screen)) << host.html();
    // The string_view makes this a comparison of text; comparing the two char pointers would test
    // addresses. Header and footer are expected on this one screen alone.
    const bool main_layout = std::string_view(c.screen) == "Velmora Central v0.2.0";
    EXPECT_EQ(bool(host.select("header")), main_layout);
    EXPECT_EQ(bool(host.select("footer")), main_layout);
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

TEST(AppShell, MainLayoutAndItsSections) {
  HubContext hub;
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(AppShell); }));
  write_state(host, hub.app_state(),
              [](AppState& s) { sign_in(s, profile("zoe@example.org", std::nullopt)); });

  ui::TestNode main = host.find_role("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main.tag(), "main");
  EXPECT_EQ(main.attr("style"),
            "flex: 1; display: flex; flex-direction: column; overflow: hidden;");
  EXPECT_EQ(
      texts(host, "footer > span"),
      (std::vector<std::string>{"Velmora Central v0.2.0", "ULV: Actif • Amberlode: Connecté"}));
  EXPECT_EQ(host.select("footer").attr("style"),
            "display: flex; align-items: center; justify-content: space-between; height: 24px; "
            "background: #1b2838; padding: 0 16px; font-size: 11px; color: #5c6873; "
            "border-top: 1px solid #2a3f5f;");
  // The overlay is always mounted in the main layout and draws nothing until a bubble is shown.
  EXPECT_FALSE(host.select(".tuvi-bubble-overlay"));
  // The baseline for the end of the test, where the same heading must appear once
  // profile_window_open is set.
  EXPECT_FALSE(host.find_role("heading", "Profil"));

  struct Section {
    HeaderSection section;
    bool tab_bar;
    const char* content;
  };
  // One host walks through the sections in this order. Salon comes last, so the tab bar is still
  // on the page when the profile window is opened afterwards.
  const Section sections[] = {
      {HeaderSection::Lattis, false, "Lattis (VLS) — bientôt disponible en service indépendant."},
      {HeaderSection::MesAmis, false, "Service Tessarin — installez-le depuis le Market."},
      {HeaderSection::Services, true, "Ma bibliothèque"},
      {HeaderSection::Salon, true, "Chat Tuvi"},
  };
  for (const Section& c : sections) {
    SCOPED_TRACE(c.content);
    write_state(host, hub.app_state(), [&](AppState& s) { s.section = c.section; });
    EXPECT_EQ(bool(host.find_role("tablist")), c.tab_bar);
    ui::TestNode content = host.find_text(c.content);
    ASSERT_TRUE(content) << host.html();
    // The sections without a tab bar show a single padded text, and the node found by its text
    // carries that style itself.
    if (!c.tab_bar) {
      EXPECT_EQ(content.attr("style"), "padding: 32px; color: #8f98a0;");
    }
    EXPECT_TRUE(host.select("header"));
    EXPECT_TRUE(host.select("footer"));
  }

  // The window is added to the current section: header and tab bar must still be there behind it.
  write_state(host, hub.app_state(), [](AppState& s) { s.profile_window_open = true; });
  EXPECT_TRUE(host.find_role("heading", "Profil"));
  EXPECT_TRUE(host.select("header"));
  EXPECT_TRUE(host.find_role("tablist"));
  EXPECT_TRUE(host.dom_errors().empty());
}

// Calls bubble_snapshot directly, without a host. An empty result means that no task starts;
// otherwise the snapshot must carry the values the task works with.
TEST(BubbleEffect, StartsATaskOnlyForASignedInProfileAfterOnboardingOnce) {
  HubContext hub;
  const tuvi::BubbleSignal bubble(std::nullopt);
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    std::optional<std::string> pseudo;  // none: no task
  };
  // A missing pseudonym becomes "habitant", while an empty one is passed on as "". The last three
  // rows sign in first, so the single flag they set is what suppresses the snapshot.
  const Case cases[] = {
      {"no profile", [](AppState&) {}, std::nullopt},
      {"signed in with a pseudonym", [](AppState& s) { sign_in(s, profile("a@b.c", "pingouin")); },
       "pingouin"},
      {"a present but empty pseudonym stays empty",
       [](AppState& s) { sign_in(s, profile("a@b.c", "")); }, ""},
      {"no pseudonym", [](AppState& s) { sign_in(s, profile("a@b.c", std::nullopt)); }, "habitant"},
      {"first run",
       [](AppState& s) {
         sign_in(s, profile("a@b.c", "p"));
         s.first_run = true;
       },
       std::nullopt},
      {"questionnaire pending",
       [](AppState& s) {
         sign_in(s, profile("a@b.c", "p"));
         s.questionnaire_pending = true;
       },
       std::nullopt},
      {"a bubble was shown",
       [](AppState& s) {
         sign_in(s, profile("a@b.c", "p"));
         s.bubble_shown = true;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy: the rows change st and leave the hub's own state alone, so each starts from the same
    // values. first_run is cleared before the row's change, which lets the "first run" row set it
    // again.
    AppState st = hub.app_state().peek();
    st.first_run = false;
    c.change(st);
    // Set after the row's change so that nothing in it can overwrite them. Reading back 77 and one
    // shown bubble below shows that settings and engine come from st.
    st.settings.seuil_pause = 77;
    tuvi::mark_shown(st.bubble_engine, "accueil_soir", "soir_1");
    auto snapshot = app::bubble_snapshot(st, hub.context(), bubble);
    // Stops on a mismatch, so past the next line both the snapshot and c.pseudo hold a value and
    // can be dereferenced.
    ASSERT_EQ(snapshot.has_value(), c.pseudo.has_value());
    if (!snapshot) continue;
    EXPECT_EQ(snapshot->pseudo, *c.pseudo);
    EXPECT_EQ(snapshot->settings.seuil_pause, 77u);
    EXPECT_EQ(snapshot->engine.shown_count, 1u);
    EXPECT_TRUE(snapshot->bubble == bubble);
    EXPECT_TRUE(snapshot->context.app_state == hub.app_state());
  }
}

}  // namespace
}  // namespace central::test
