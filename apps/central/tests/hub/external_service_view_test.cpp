// The active-service view's choice of view, and the launch panel against a really installed
// tools/sample-service: its states, launching and stopping it, the failures, and the line under
// the button that tells a failed start or a start without the database.
#include "services/external_service_view.h"

#include <platform/log.h>

#include <algorithm>
#include <mutex>

#include "hub_fixture.h"
#include "service_manager/install_fingerprint.h"
#include "services/active_service_view.h"

namespace central::test {
namespace {

using services::ActiveServiceView;
namespace launcher = service_manager::launcher;

ui::Element view() { return ui::component(ActiveServiceView); }

void open(AppState& s, std::string_view id) {
  for (const auto& e : s.service_list) {
    if (e.id == id) return state::open_tab(s, e);
  }
  s.tabs.push_back(TabInfo{std::string(id), "?", std::string(id), true});
  s.active_tab = s.tabs.size() - 1;
}

// The status text shown and its colour (from the text's style).
std::pair<std::string, std::string> status(const ui::TestHost& host) {
  for (const char* text : {"En cours d'exécution", "Installé — Arrêté", "Non installé"}) {
    if (ui::TestNode n = host.find_text(text)) {
      const std::string style = *n.attr("style");
      auto at = style.find("color: ");
      return {text, style.substr(at + 7, 7)};
    }
  }
  return {};
}

// The line under the button: its text, or nothing when there is none. Its colour is checked too.
std::optional<std::string> outcome_line(const ui::TestHost& host) {
  ui::TestNode line = host.select(
      "p[style=\"font-size: 13px; color: #c83737; text-align: center; max-width: 500px;\"]");
  if (!line) return std::nullopt;
  return line.text();
}

std::vector<std::string> errors(const platform::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    if (l.level == platform::log::Level::Error &&
        l.target == services::kExternalServiceViewTarget) {
      out.push_back(l.message);
    }
  }
  return out;
}

TEST(ActiveServiceView, ChoosesTheActiveTabsView) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    const char* shown;
  };
  const Case cases[] = {
      {"the home tab", [](AppState&) {}, "Chat Tuvi"},
      {"the market tab", [](AppState& s) { open(s, "market"); }, "Catalogue des services"},
      {"an index past the end", [](AppState& s) { s.active_tab = 5; }, "Chat Tuvi"},
      {"a service", [](AppState& s) { open(s, "lumaro"); }, "Lumaro"},
      {"an unknown service", [](AppState& s) { open(s, "inconnu"); },
       "Service introuvable : inconnu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext hub;
    hub.app_state().update(c.change);
    ui::TestHost host(hosted(hub.context(), view));
    EXPECT_TRUE(host.find_text(c.shown)) << host.html();
  }
}

TEST(ExternalServiceView, ABuiltInServiceThatIsNotInstalled) {
  HubContext hub;
  hub.app_state().update([](AppState& s) { open(s, "tessarin"); });
  ui::TestHost host(hosted(hub.context(), view));
  EXPECT_EQ(status(host), std::make_pair(std::string("Non installé"), std::string("#ef4444")));
  EXPECT_EQ(host.find_role("heading", "Tessarin").tag(), "h1");
  EXPECT_TRUE(host.find_text("v0.1.0"));
  EXPECT_TRUE(host.find_text("Velmora"));
  ui::TestNode type = host.find_text("Inter-ULV");
  ASSERT_TRUE(type);
  EXPECT_EQ(type.parent().children()[0].attr("style"),
            "width: 6px; height: 6px; border-radius: 50%; background: #8b5cf6;");
  EXPECT_EQ(host.find_text("💬").parent().attr("style"),
            "width: 120px; height: 120px; background: linear-gradient(135deg, #8b5cf630, "
            "#8b5cf610); border-radius: 24px; display: flex; align-items: center; "
            "justify-content: center; flex-shrink: 0;");

  ui::TestNode button = host.find_role("button", "Installer depuis le Market");
  ASSERT_TRUE(button);
  EXPECT_TRUE(button.attr("disabled"));
  EXPECT_EQ(button.attr("style"),
            "padding: 14px 40px; background: #5ba32b; color: white; border: none; "
            "border-radius: 10px; font-size: 15px; font-weight: 600; cursor: pointer; "
            "opacity: 0.6;");
  EXPECT_FALSE(host.click(button));
  EXPECT_TRUE(hub.manager().installed_services().empty());
}

TEST(ExternalServiceView, LaunchAndStopTheInstalledSampleService) {
  HubContext hub({sample_package("sample")});
  hub.app_state().update([](AppState& s) {
    sign_in(s, profile("zoe@example.org", "Zoé"));
    open(s, "sample");
  });
  ui::TestHost host(hosted(hub.context(), view));
  service_manager::ServiceLauncher& running = hub.manager().launcher();
  platform::log::Capture capture;

  EXPECT_EQ(status(host), std::make_pair(std::string("Installé — Arrêté"), std::string("#6b7280")));
  ui::TestNode lancer = host.find_role("button", "Lancer");
  ASSERT_TRUE(lancer);
  EXPECT_EQ(lancer.attr("style"),
            "padding: 14px 40px; background: #1a9fff; color: white; border: none; "
            "border-radius: 10px; font-size: 15px; font-weight: 600; cursor: pointer; "
            "transition: opacity 0.2s;");
  ASSERT_TRUE(host.click(lancer));
  ASSERT_TRUE(host.wait_until([&] { return launcher::is_running(running, "sample"); }));
  // The service got the signed-in profile.
  const fs::path environment = hub.local().services() / "sample" / "data" / "environment.txt";
  ASSERT_TRUE(wait_for_file(environment));
  EXPECT_NE(read_file(environment)
                .find("VELMORA_PROFILE_ID=" + hub.app_state().peek().current_profile->id + "\n"),
            std::string::npos);
  // The page shows the new status as soon as the start is over, with nothing else changing.
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Arrêter")); }));
  EXPECT_EQ(status(host),
            std::make_pair(std::string("En cours d'exécution"), std::string("#10b981")));
  ui::TestNode arreter = host.find_role("button", "Arrêter");
  ASSERT_TRUE(arreter);
  EXPECT_NE(arreter.attr("style")->find("background: #ef4444;"), std::string::npos);

  ASSERT_TRUE(host.click(arreter));
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Lancer")); }));
  EXPECT_FALSE(launcher::is_running(running, "sample"));
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.starts_with("Arrêt du service 'sample' (durée: ");
  }));
  EXPECT_EQ(status(host).first, "Installé — Arrêté");
  EXPECT_TRUE(errors(capture).empty());
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ExternalServiceView, ASecondClickWhileTheLaunchRunsIsIgnored) {
  HubContext hub({sample_package("sample")});
  hub.app_state().update([](AppState& s) { open(s, "sample"); });
  ui::TestHost host(hosted(hub.context(), view));
  service_manager::ServiceLauncher& running = hub.manager().launcher();
  platform::log::Capture capture;
  ui::TestNode lancer = host.find_role("button", "Lancer");
  {
    // Holding the running map keeps the first launch waiting on its worker. The clicks render
    // nothing (the handler writes no signal), so the page does not ask for the map meanwhile.
    std::lock_guard hold(running.mutex);
    ASSERT_TRUE(host.click(lancer));
    ASSERT_TRUE(host.click(lancer));
    EXPECT_FALSE(running.running.contains("sample"));
  }
  ASSERT_TRUE(host.wait_until([&] { return launcher::is_running(running, "sample"); }));
  // A second launch would have failed with "déjà en cours d'exécution"; give it the time to.
  EXPECT_FALSE(
      host.wait_until([&] { return !errors(capture).empty(); }, std::chrono::milliseconds(300)));
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) {
                            return l.message.starts_with("Lancement du service 'sample' depuis ");
                          }),
            1);
  ASSERT_TRUE(launcher::stop(running, "sample").ok());
}

TEST(ExternalServiceView, FailuresAreLoggedAndThePageStays) {
  HubContext hub({sample_package("sample")});
  hub.app_state().update([](AppState& s) { open(s, "sample"); });
  ui::TestHost host(hosted(hub.context(), view));
  service_manager::ServiceLauncher& running = hub.manager().launcher();
  platform::log::Capture capture;

  // Launched and stopped behind the page's back: its "Arrêter" is stale.
  ASSERT_TRUE(hub.manager().launch_service("sample", "").ok());
  write_state(host, hub.app_state(), [](AppState& s) { s.search = "x"; });
  ASSERT_TRUE(launcher::stop(running, "sample").ok());
  ASSERT_TRUE(host.click(host.find_role("button", "Arrêter")));
  ASSERT_TRUE(host.wait_until([&] { return !errors(capture).empty(); }));
  EXPECT_EQ(errors(capture),
            (std::vector<std::string>{"Arrêt du service échoué: Service 'sample' non en cours "
                                      "d'exécution"}));
  EXPECT_EQ(outcome_line(host), std::nullopt) << "a failed stop only logs";

  // The executable vanished.
  const fs::path binary = hub.local().services() / "sample" / "bin" / "sample-service";
  ASSERT_TRUE(fs::remove(binary));
  write_state(host, hub.app_state(), [](AppState& s) { s.search = ""; });
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return errors(capture).size() == 2; }));
  EXPECT_EQ(errors(capture)[1],
            "Lancement du service échoué: Binaire introuvable : " + binary.string());
  EXPECT_FALSE(launcher::is_running(running, "sample"));
  EXPECT_EQ(status(host).first, "Installé — Arrêté");
  ASSERT_TRUE(host.wait_until([&] { return outcome_line(host).has_value(); }));
  EXPECT_EQ(outcome_line(host), "Binaire introuvable : " + binary.string());

  // The executable is back, the folder as installed again: the next start takes the line away
  // and leaves none.
  fs::copy_file(SAMPLE_SERVICE_PATH, binary);
  fs::permissions(binary, fs::perms::owner_all);
  ASSERT_TRUE(
      service_manager::install_fingerprint::record(binary.parent_path().parent_path()).ok());
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  EXPECT_EQ(outcome_line(host), std::nullopt) << "gone as the start begins";
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Arrêter")); }));
  EXPECT_EQ(outcome_line(host), std::nullopt);
  ASSERT_TRUE(launcher::stop(running, "sample").ok());
  EXPECT_TRUE(host.dom_errors().empty());
}

// A companion operator's service whose port another process holds starts without its database,
// and its page says so until the stop or until the page is left.
TEST(ExternalServiceView, AStartWithoutTheDatabaseIsToldUnderTheButton) {
  HubContext hub({sample_package("skarrow")});
  SkarrowPortTaken taken;
  hub.app_state().update([](AppState& s) { open(s, "skarrow"); });
  ui::TestHost host(hosted(hub.context(), view));
  service_manager::ServiceLauncher& running = hub.manager().launcher();
  const std::string notice = "Lancé sans base de données : le port " + taken.port() +
                             " de l'opérateur 'skarrow' n'est pas celui du service de base de "
                             "données de Velmora Central";

  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Arrêter")); }));
  EXPECT_EQ(outcome_line(host), notice);
  const fs::path environment = hub.local().services() / "skarrow" / "data" / "environment.txt";
  ASSERT_TRUE(wait_for_file(environment));
  EXPECT_EQ(read_file(environment).find("AMBERLODE_LISTEN_ADDR="), std::string::npos);

  // The stop takes it away as it begins.
  ASSERT_TRUE(host.click(host.find_role("button", "Arrêter")));
  EXPECT_EQ(outcome_line(host), std::nullopt);
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Lancer")); }));
  EXPECT_EQ(outcome_line(host), std::nullopt);

  // So does leaving the page (another tab, then back); the service runs on.
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return outcome_line(host) == notice; }));
  write_state(host, hub.app_state(), [](AppState& s) { s.active_tab = 0; });
  write_state(host, hub.app_state(), [](AppState& s) { open(s, "skarrow"); });
  ASSERT_TRUE(host.find_role("button", "Arrêter"));
  EXPECT_EQ(outcome_line(host), std::nullopt);
  ASSERT_TRUE(launcher::stop(running, "skarrow").ok());
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
