// The service detail page on the test host, over a real service manager with the sample
// service: the buttons each situation offers, the labels of every install status, and the
// launch, stop and uninstall buttons, whose blocking work runs off the UI thread.
#include <gtest/gtest.h>
#include <platform/log.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "market_fixture.h"
#include "service_manager/folder_removal.h"
#include "services/market/service_detail.h"

namespace central::test {
namespace {

namespace service_detail = services::market::service_detail;
using services::market::ServiceUpdate;
using Kind = InstallStatus::Kind;

// The action row's buttons as "label" or "label (disabled)", in page order.
std::vector<std::string> actions(const ui::TestHost& host) {
  std::vector<std::string> out;
  auto buttons = host.select_all("button");
  for (std::size_t i = 1; i < buttons.size(); ++i) {  // the first one is the back button
    out.push_back(buttons[i].text() + (is_disabled(buttons[i]) ? " (disabled)" : ""));
  }
  return out;
}

TEST(ServiceDetail, ButtonsForEachSituation) {
  HubContext hub({market_package({.id = "notes"})});
  StopsServices stops(hub.manager());
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));
  const ServiceUpdate update{"notes", "1.0.0", "1.1.0"};
  const ServiceUpdate skarrow_update{"skarrow", "0.1.0", "0.2.0"};

  struct Case {
    const char* name;
    std::string id;  // notes is installed, skarrow is not
    bool running;
    std::vector<ServiceUpdate> updates;
    std::optional<std::pair<std::string, InstallStatus>> status;
    std::vector<std::string> buttons;
    std::vector<std::string> failures;
  } cases[] = {
      {"available", "skarrow", false, {}, std::nullopt, {"Installer"}, {}},
      {"available, listed in updates",
       "skarrow",
       false,
       {skarrow_update},
       std::nullopt,
       {"Installer"},
       {}},
      {"another service downloading",
       "skarrow",
       false,
       {},
       std::pair{std::string("notes"), InstallStatus::downloading()},
       {"Installer"},
       {}},
      {"downloading",
       "skarrow",
       false,
       {},
       std::pair{std::string("skarrow"), InstallStatus::downloading()},
       {"Telechargement... (disabled)", "Annuler"},
       {}},
      {"installing",
       "skarrow",
       false,
       {},
       std::pair{std::string("skarrow"), InstallStatus::installing()},
       {"Installation... (disabled)"},
       {}},
      {"installed",
       "skarrow",
       false,
       {},
       std::pair{std::string("skarrow"), InstallStatus::done()},
       {"Installe ! (disabled)"},
       {}},
      {"install failed",
       "skarrow",
       false,
       {},
       std::pair{std::string("skarrow"), InstallStatus::failed("Erreur réseau : x")},
       {"Installer"},
       {"Erreur réseau : x"}},
      {"stopped", "notes", false, {}, std::nullopt, {"Lancer", "Désinstaller"}, {}},
      {"stopped with an update",
       "notes",
       false,
       {update},
       std::nullopt,
       {"Lancer", "Désinstaller", "⬆️ Mettre à jour"},
       {}},
      {"running", "notes", true, {}, std::nullopt, {"Arrêter"}, {}},
      {"running with an update",
       "notes",
       true,
       {update},
       std::nullopt,
       {"Arrêter", "⬆️ Mettre à jour"},
       {}},
      {"update downloading",
       "notes",
       false,
       {update},
       std::pair{std::string("notes"), InstallStatus::downloading()},
       {"Lancer (disabled)", "Désinstaller (disabled)", "⬆️ Téléchargement... (disabled)",
        "Annuler"},
       {}},
      {"update installing, running",
       "notes",
       true,
       {update},
       std::pair{std::string("notes"), InstallStatus::installing()},
       {"Arrêter (disabled)", "⬆️ Installation... (disabled)"},
       {}},
      // A Done beside an update still listed is an install's (or an older update's): the
      // update is offered.
      {"done, an update listed",
       "notes",
       false,
       {update},
       std::pair{std::string("notes"), InstallStatus::done()},
       {"Lancer", "Désinstaller", "⬆️ Mettre à jour"},
       {}},
      {"update failed",
       "notes",
       false,
       {update},
       std::pair{std::string("notes"), InstallStatus::failed("Paquet refusé")},
       {"Lancer", "Désinstaller", "⬆️ Mettre à jour"},
       {"Paquet refusé"}},
      {"another service's update done",
       "notes",
       false,
       {update},
       std::pair{std::string("skarrow"), InstallStatus::done()},
       {"Lancer", "Désinstaller", "⬆️ Mettre à jour"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool running = service_manager::launcher::is_running(hub.manager().launcher(), c.id);
    if (c.running && !running) {
      ASSERT_TRUE(hub.manager().launch_service(c.id, "").ok());
    }
    if (!c.running && running) {
      ASSERT_TRUE(service_manager::launcher::stop(hub.manager().launcher(), c.id).ok());
    }
    write_market(host, state, [&](MarketState& s) {
      s.selected_id = c.id;
      s.updates = c.updates;
      s.install_status = c.status;
    });
    EXPECT_EQ(actions(host), c.buttons);
    EXPECT_EQ(failure_texts(host), c.failures);
    // A disabled button does nothing.
    for (const auto& b : host.select_all("button")) {
      if (is_disabled(b)) {
        EXPECT_FALSE(host.click(b)) << b.text();
      }
    }
  }
  EXPECT_EQ(host.find_text("v1.0.0 → v1.1.0").attr("style"), "font-size: 11px; color: #f59e0b;");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ServiceDetail, TextsBadgesTilesAndBack) {
  HubContext hub({market_package({.id = "atelier",
                                  .version = "2.3.0",
                                  .name = "<b>Atelier</b>",
                                  .description = "Carnet & croquis",
                                  .developer = "Brume Studio",
                                  .service_type = "inter_ulv",
                                  .source = "tiers"})});
  ui::Signal<MarketState> state{MarketState{}};
  state.update([](MarketState& s) {
    s.selected_id = "atelier";
    s.install_status.emplace("atelier", InstallStatus::done());
  });
  ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));

  // Manifest texts are text, never markup.
  EXPECT_EQ(host.select("h1").text(), "<b>Atelier</b>");
  EXPECT_FALSE(host.select("h1 b"));
  EXPECT_TRUE(host.find_text("Carnet & croquis"));
  EXPECT_TRUE(host.find_text("Inter-ULV"));
  EXPECT_TRUE(host.find_text("Communauté"));
  EXPECT_TRUE(host.find_text("v2.3.0"));
  // The tiles: the version without "v", the status of an installed, stopped service.
  std::vector<std::string> tile_texts;
  for (const auto& t : host.select_all("p[style=\"font-size: 14px; color: #ffffff; font-weight: "
                                       "500;\"]")) {
    tile_texts.push_back(t.text());
  }
  EXPECT_EQ(tile_texts,
            (std::vector<std::string>{"Brume Studio", "2.3.0", "Inter-ULV", "Installé"}));
  EXPECT_TRUE(host.find_text("✅"));
  EXPECT_EQ(host.select("h1").parent().parent().children()[0].attr("style"),
            "width: 100px; height: 100px; background: linear-gradient(135deg, #8b5cf630, "
            "#8b5cf610); border-radius: 16px; display: flex; align-items: center; "
            "justify-content: center; flex-shrink: 0;");

  // Back keeps the install status.
  ASSERT_TRUE(host.click(host.find_text("← Retour au catalogue")));
  EXPECT_FALSE(state.peek().selected_id);
  EXPECT_EQ(state.peek().install_status->second, InstallStatus::done());

  // An id that names no service.
  write_market(host, state, [](MarketState& s) { s.selected_id = "ghost"; });
  EXPECT_TRUE(host.find_text("Service introuvable."));
  ASSERT_TRUE(host.click(host.find_text("← Retour")));
  EXPECT_FALSE(state.peek().selected_id);
}

TEST(ServiceDetail, LaunchStopAndUninstallRunOffTheUiThread) {
  platform::log::Capture capture;
  HubContext hub({market_package({.id = "notes"})});
  StopsServices stops(hub.manager());
  ui::Signal<MarketState> state{MarketState{}};
  state.update([](MarketState& s) { s.selected_id = "notes"; });
  hub.app_state().update([](AppState& s) { sign_in(s, profile("ana@example.org", "Ana")); });
  ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));
  auto& launcher = hub.manager().launcher();

  // A second click while the first start runs finds the button disabled or gone.
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  EXPECT_FALSE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Arrêter")); }));
  EXPECT_TRUE(service_manager::launcher::is_running(launcher, "notes"));
  const fs::path seen = hub.local().services() / "notes/data/environment.txt";
  ASSERT_TRUE(wait_for_file(seen));
  EXPECT_NE(read_file(seen).find("VELMORA_PROFILE_ID=" + profile("", "").id), std::string::npos);
  EXPECT_FALSE(capture.contains("Lancement échoué: Service 'notes' déjà en cours d'exécution"));

  ASSERT_TRUE(host.click(host.find_role("button", "Arrêter")));
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Lancer")); }));
  EXPECT_FALSE(service_manager::launcher::is_running(launcher, "notes"));

  // A start that fails is logged, and its error text shown under the buttons.
  const fs::path binary = hub.local().services() / "notes/bin/sample-service";
  fs::remove(binary);
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return !is_disabled(host.find_role("button", "Lancer")); }));
  EXPECT_TRUE(capture.contains("Lancement échoué: Binaire introuvable : " + binary.string()));
  EXPECT_EQ(failure_texts(host),
            std::vector<std::string>{"Binaire introuvable : " + binary.string()});

  ASSERT_TRUE(confirm_uninstall(host));
  ASSERT_TRUE(host.wait_until([&] { return !state.peek().selected_id; }));
  EXPECT_TRUE(capture.contains("Service désinstallé: notes"));
  EXPECT_FALSE(hub.manager().is_installed("notes"));
  EXPECT_TRUE(host.dom_errors().empty());
}

// An uninstall that fails says so under the buttons, and the service is left whole: still
// installed, still launchable.
TEST(ServiceDetail, AFailedUninstallSaysSoAndLeavesTheServiceWhole) {
  platform::log::Capture capture;
  HubContext hub({market_package({.id = "notes"})});
  StopsServices stops(hub.manager());
  ui::Signal<MarketState> state{MarketState{}};
  state.update([](MarketState& s) { s.selected_id = "notes"; });
  ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));
  // A file where the hub's folder of removals goes: the service's folder cannot leave.
  const fs::path services = hub.local().services();
  write_file(service_manager::folder_removal::pending_dir(services), "x");
  const std::string failure = "Suppression de " + (services / "notes").string() +
                              " échouée : Not a directory. Supprimez manuellement.";

  ASSERT_TRUE(confirm_uninstall(host));
  ASSERT_TRUE(host.wait_until([&] { return !failure_texts(host).empty(); }));
  EXPECT_EQ(failure_texts(host), std::vector<std::string>{failure});
  EXPECT_TRUE(capture.contains("Désinstallation échouée: " + failure));
  EXPECT_EQ(state.peek().selected_id, std::optional<std::string>("notes"));
  EXPECT_TRUE(hub.manager().is_installed("notes"));
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  EXPECT_TRUE(failure_texts(host).empty()) << "gone as the launch begins";
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Arrêter")); }));
  // Its own SIGTERM handler in place before it is stopped.
  EXPECT_TRUE(wait_for_file(services / "notes/data/environment.txt"));
  EXPECT_TRUE(host.dom_errors().empty());
}

// The page as the market view holds it: there while a service is selected, keyed by it.
ui::Element SelectedPage(ui::Scope&, const service_detail::ServiceDetailProps& props) {
  const std::optional<std::string> selected = props.market_state.read().selected_id;
  if (!selected) return ui::none();
  return ui::component(service_detail::ServiceDetail, props).key(*selected);
}

// A companion operator's service: started without its database while another process holds its
// port, refused while the database service is unavailable; the line under the buttons says which,
// and goes as the next launch or stop begins or when the page is left.
TEST(ServiceDetail, ALaunchsOutcomeForAServiceNeedingTheDatabase) {
  HubContext hub({market_package({.id = "skarrow"})});
  StopsServices stops(hub.manager());
  SkarrowPortTaken taken;
  ui::Signal<MarketState> state{MarketState{}};
  state.update([](MarketState& s) { s.selected_id = "skarrow"; });
  ui::TestHost host(market_component(hub, SelectedPage, state));
  auto& launcher = hub.manager().launcher();
  const std::vector<std::string> notice{
      "Lancé sans base de données : le port " + taken.port() +
      " de l'opérateur 'skarrow' n'est pas celui du service de base de données de Velmora "
      "Central"};

  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Arrêter")); }));
  EXPECT_EQ(failure_texts(host), notice);
  EXPECT_EQ(actions(host), (std::vector<std::string>{"Arrêter"}));
  const fs::path seen = hub.local().services() / "skarrow/data/environment.txt";
  ASSERT_TRUE(wait_for_file(seen));
  EXPECT_EQ(read_file(seen).find("AMBERLODE_LISTEN_ADDR="), std::string::npos);

  ASSERT_TRUE(host.click(host.find_role("button", "Arrêter")));
  EXPECT_TRUE(failure_texts(host).empty()) << "gone as the stop begins";
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_role("button", "Lancer")); }));
  EXPECT_TRUE(failure_texts(host).empty());

  // The database service has ended and is not back yet.
  service_manager::database_trust::Trust::instance().set_unavailable();
  ASSERT_TRUE(host.click(host.find_role("button", "Lancer")));
  ASSERT_TRUE(host.wait_until([&] { return !is_disabled(host.find_role("button", "Lancer")); }));
  EXPECT_EQ(failure_texts(host),
            std::vector<std::string>{"Le service de base de données est indisponible"});
  EXPECT_FALSE(service_manager::launcher::is_running(launcher, "skarrow"));

  // Back to the catalogue and to the page again: the line is gone.
  ASSERT_TRUE(host.click(host.find_text("← Retour au catalogue")));
  EXPECT_FALSE(host.find_role("button", "Lancer"));
  write_market(host, state, [](MarketState& s) { s.selected_id = "skarrow"; });
  ASSERT_TRUE(host.find_role("button", "Lancer"));
  EXPECT_TRUE(failure_texts(host).empty());
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ServiceDetail, DesinstallerAsksFirstAndEscapeLeavesThePage) {
  platform::log::Capture capture;
  HubContext hub({market_package({.id = "notes", .name = "Notes"})});
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));
  // The page opens with the focus on its way back.
  write_market(host, state, [](MarketState& s) { s.selected_id = "notes"; });
  EXPECT_EQ(host.focused().text(), "← Retour au catalogue");

  auto question = [&] { return host.find_role("alertdialog", "Désinstaller Notes"); };
  auto ask = [&] {
    if (!host.click(host.find_role("button", "Désinstaller"))) return false;
    return bool(question());
  };
  // Each way of saying no closes the question and keeps the service and the page.
  struct No {
    const char* name;
    std::function<bool()> answer;
  } noes[] = {
      {"Annuler", [&] { return host.click(host.select_all("[role=alertdialog] button")[0]); }},
      {"Escape", [&] { return host.press(host.focused(), "Escape"); }},
      {"a click outside", [&] { return host.click(question().parent().parent()); }},
  };
  for (const auto& no : noes) {
    SCOPED_TRACE(no.name);
    ASSERT_TRUE(ask());
    EXPECT_EQ(question().text(),
              "Désinstaller Notes ? Ses données seront effacées.AnnulerDésinstaller");
    // "Annuler" has the focus, so that Enter or Escape right away keep the service.
    EXPECT_EQ(host.focused().text(), "Annuler");
    ASSERT_TRUE(no.answer());
    EXPECT_FALSE(question());
    EXPECT_EQ(state.peek().selected_id, "notes");
    EXPECT_TRUE(hub.manager().is_installed("notes"));
  }
  EXPECT_FALSE(capture.contains("Service désinstallé"));
  // The question's own button is in the danger style.
  ASSERT_TRUE(ask());
  ui::TestNode yes = host.select_all("[role=alertdialog] button")[1];
  EXPECT_EQ(yes.attr("style"),
            "padding: 8px 16px; background: #c83737; color: white; border: none; "
            "border-radius: 4px; cursor: pointer; font-size: 13px;");
  ASSERT_TRUE(host.press(host.focused(), "Escape"));

  // Escape on the page leaves it as the back button does; the install status stays.
  write_market(host, state,
               [](MarketState& s) { s.install_status.emplace("notes", InstallStatus::done()); });
  ASSERT_TRUE(host.press(host.find_role("button", "Lancer"), "Escape"));
  EXPECT_FALSE(state.peek().selected_id);
  EXPECT_EQ(state.peek().install_status->second, InstallStatus::done());
  // The same on a page whose service is not found.
  write_market(host, state, [](MarketState& s) { s.selected_id = "ghost"; });
  ASSERT_TRUE(host.press(host.find_text("Service introuvable."), "Escape"));
  EXPECT_FALSE(state.peek().selected_id);

  // Yes: the uninstall runs.
  write_market(host, state, [](MarketState& s) { s.selected_id = "notes"; });
  ASSERT_TRUE(confirm_uninstall(host));
  ASSERT_TRUE(host.wait_until([&] { return !state.peek().selected_id; }));
  EXPECT_TRUE(capture.contains("Service désinstallé: notes"));
  EXPECT_FALSE(hub.manager().is_installed("notes"));
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
