// The market's background work against the real market server (tools/market-server) on
// loopback: the update check of the market view, the install and update tasks with their status
// sequences, the checksum check that guards every installation, failures of the server, and a
// task dropped with its page.
#include <gtest/gtest.h>
#include <platform/log.h>

#include <platform/digest.h>
#include <platform/json_writer.h>
#include <platform/signature.h>
#include <velmora/manifest.h>
#include <velmora/market.h>

#include <sys/mount.h>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "market_fixture.h"
#include "market_server.h"
#include "service_manager/package_preflight.h"
#include "services/market/install_registry.h"
#include "services/market/market_view.h"
#include "services/market/service_detail.h"

namespace central::test {
namespace {

namespace asio = boost::asio;
namespace service_detail = services::market::service_detail;
using services::market::ServiceUpdate;
using namespace std::chrono_literals;

// The market server over a folder of packages made from `specs`, recording the requests it gets.
class PackageMarket {
 public:
  PackageMarket(const std::vector<PackageSpec>& specs, std::vector<std::string> faults)
      : server_(arguments(specs, std::move(faults))) {}

  std::string url() const { return server_.base_url(); }
  // Polls the server's output until `n` stalled answers were closed by the client.
  bool wait_for_closed_stalls(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (closed_stalls() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // How many stalled answers the server has seen closed by the client.
  std::size_t closed_stalls() const {
    const std::string out = server_.output();
    std::size_t n = 0;
    for (std::size_t at = 0;
         (at = out.find("stalled answer closed by the client", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }
  // The request lines the server received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::string text = read_file(work_.path() / "requests.txt");
    for (std::size_t at = 0; (at = text.find("GET ", at)) != std::string::npos; ++at) {
      lines.push_back(text.substr(at, text.find("\r\n", at) - at));
    }
    return lines;
  }

 private:
  std::vector<std::string> arguments(const std::vector<PackageSpec>& specs,
                                     std::vector<std::string> faults) const {
    for (const auto& spec : specs) {
      write_file(packages_.path() / (spec.id + "-" + spec.version + ".vsp"), market_package(spec));
    }
    std::vector<std::string> args = {"--packages", packages_.path().string(), "--record",
                                     (work_.path() / "requests.txt").string()};
    args.insert(args.end(), faults.begin(), faults.end());
    return args;
  }

  TempDir packages_;
  TempDir work_;
  MarketServer server_;
};

// Every install status the page goes through, recorded by an effect: each write of the market
// state that changes the status is seen, however fast the server answers. A download's progress
// steps are one Downloading entry, kept without its byte counts.
struct StatusLogProps {
  ui::Signal<MarketState> state;
  std::shared_ptr<std::vector<InstallStatus>> log;
  bool operator==(const StatusLogProps&) const = default;
};

ui::Element StatusLog(ui::Scope& cx, const StatusLogProps& props) {
  cx.use_effect([props] {
    const auto& now = props.state.read().install_status;
    if (!now) return;
    InstallStatus status = now->second;
    status.received = 0;
    status.total.reset();
    if (props.log->empty() || props.log->back() != status) props.log->push_back(status);
  });
  return ui::none();
}

class StatusTrail {
 public:
  explicit StatusTrail(ui::Signal<MarketState> state) : state_(std::move(state)) {}
  // The detail page of the state's selected service, beside the recorder.
  ui::Element detail_page(const HubContext& hub, market_client::Limits limits = {}) const {
    return ui::fragment({market_component(hub, service_detail::ServiceDetail, state_, limits),
                         ui::component(StatusLog, StatusLogProps{state_, log_})});
  }
  // Runs the page until the operation has ended.
  bool wait_for_end(ui::TestHost& host) const {
    return host.wait_until([&] {
      const auto& now = state_.peek().install_status;
      return now && !now->second.busy();
    });
  }
  // The statuses since the last call.
  std::vector<InstallStatus> take() const { return std::exchange(*log_, {}); }

 private:
  ui::Signal<MarketState> state_;
  std::shared_ptr<std::vector<InstallStatus>> log_ = std::make_shared<std::vector<InstallStatus>>();
};

// A market state showing the detail page of `service_id`.
ui::Signal<MarketState> selected(std::string service_id, std::vector<ServiceUpdate> updates = {}) {
  MarketState s;
  s.selected_id = std::move(service_id);
  s.updates = std::move(updates);
  return ui::Signal<MarketState>(std::move(s));
}

const std::vector<InstallStatus> kSucceeded = {InstallStatus::downloading(),
                                               InstallStatus::installing(), InstallStatus::done()};

ui::TestNode button(const ui::TestHost& host, std::string_view label) {
  return host.find_role("button", label);
}

TEST(MarketTasks, InstallGoesThroughItsStatusesOnce) {
  platform::log::Capture capture;
  PackageMarket server({{.id = "plenvo", .version = "0.1.0", .name = "Plenvo"}}, {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub;
  auto state = selected("plenvo");
  StatusTrail trail(state);
  ui::TestHost host(trail.detail_page(hub));

  ASSERT_TRUE(host.click(button(host, "Installer")));
  ASSERT_TRUE(trail.wait_for_end(host));
  EXPECT_EQ(trail.take(), kSucceeded);
  EXPECT_TRUE(capture.contains("Service installe: plenvo"));
  EXPECT_TRUE(hub.manager().is_installed("plenvo"));
  // The fresh service list shows it installed.
  ASSERT_TRUE(host.wait_until([&] { return bool(button(host, "Lancer")); }));
  EXPECT_TRUE(button(host, "Désinstaller"));
  // One download, then the catalogue that holds its checksum.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"GET /api/market/package/plenvo/0.1.0 HTTP/1.1",
                                      "GET /api/market/catalog HTTP/1.1"}));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(MarketTasks, UpdateStopsTheServiceInstallsAndClearsItsUpdates) {
  platform::log::Capture capture;
  PackageMarket server({{.id = "notes", .version = "1.1.0", .name = "Notes 2"}}, {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub({market_package({.id = "notes"})});
  StopsServices stops(hub.manager());
  ASSERT_TRUE(hub.manager().launch_service("notes", "").ok());
  auto state = selected(
      "notes", {ServiceUpdate{"agenda", "1.0.0", "2.0.0"}, ServiceUpdate{"notes", "1.0.0", "1.1.0"},
                ServiceUpdate{"notes", "1.0.0", "1.1.0"}});
  StatusTrail trail(state);
  ui::TestHost host(trail.detail_page(hub));

  ASSERT_TRUE(host.click(button(host, "⬆️ Mettre à jour")));
  ASSERT_TRUE(trail.wait_for_end(host));
  EXPECT_EQ(trail.take(), kSucceeded);
  EXPECT_TRUE(capture.contains("Service mis à jour: notes -> v1.1.0"));
  EXPECT_FALSE(service_manager::launcher::is_running(hub.manager().launcher(), "notes"));
  auto installed = hub.manager().installed_services();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].manifest.version, "1.1.0");
  EXPECT_EQ(state.peek().updates,
            (std::vector<ServiceUpdate>{ServiceUpdate{"agenda", "1.0.0", "2.0.0"}}));
  // The page: the new name, stopped, no update block.
  ASSERT_TRUE(host.wait_until([&] { return bool(button(host, "Lancer")); }));
  EXPECT_EQ(host.select("h1").text(), "Notes 2");
  EXPECT_FALSE(host.find_text("v1.0.0 → v1.1.0"));
}

TEST(MarketTasks, APackageThatFailsItsChecksumIsNeverInstalled) {
  struct Case {
    const char* name;
    const char* checksum;  // the server's --checksum mode
    bool update;           // else an install of the built-in row's version 0.1.0
    const char* text;
  } cases[] = {
      {"install, wrong", "wrong", false,
       "Paquet non vérifié : somme de contrôle différente pour plenvo 0.1.0"},
      {"install, missing", "missing", false,
       "Paquet non vérifié : aucune somme de contrôle pour plenvo 0.1.0"},
      {"update, wrong", "wrong", true,
       "Paquet non vérifié : somme de contrôle différente pour plenvo 0.2.0"},
      {"update, missing", "missing", true,
       "Paquet non vérifié : aucune somme de contrôle pour plenvo 0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    PackageMarket server(
        {{.id = "plenvo", .version = "0.1.0"}, {.id = "plenvo", .version = "0.2.0"}},
        {"--checksum", c.checksum});
    ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
    std::vector<std::string> packages;
    if (c.update) packages.push_back(market_package({.id = "plenvo", .version = "0.1.0"}));
    HubContext hub(packages);
    StopsServices stops(hub.manager());
    if (c.update) {
      ASSERT_TRUE(hub.manager().launch_service("plenvo", "").ok());
    }
    const fs::path registry_file = hub.local().services() / "registry.json";
    const std::string registry_before = fs::exists(registry_file) ? read_file(registry_file) : "";
    auto state = selected("plenvo", {ServiceUpdate{"plenvo", "0.1.0", "0.2.0"}});
    StatusTrail trail(state);
    ui::TestHost host(trail.detail_page(hub));

    ASSERT_TRUE(host.click(button(host, c.update ? "⬆️ Mettre à jour" : "Installer")));
    ASSERT_TRUE(trail.wait_for_end(host));
    EXPECT_EQ(trail.take(),
              (std::vector<InstallStatus>{InstallStatus::downloading(), InstallStatus::installing(),
                                          InstallStatus::failed(c.text)}));
    EXPECT_EQ(failure_texts(host), std::vector<std::string>{c.text});
    EXPECT_TRUE(capture.contains(
        std::string(c.update ? "Mise à jour échouée: " : "Installation echouee: ") + c.text));
    // Nothing was stopped, installed or written.
    EXPECT_EQ(service_manager::launcher::is_running(hub.manager().launcher(), "plenvo"), c.update);
    EXPECT_EQ(hub.manager().is_installed("plenvo"), c.update);
    EXPECT_EQ(fs::exists(registry_file) ? read_file(registry_file) : "", registry_before);
    EXPECT_EQ(state.peek().updates.size(), 1u);
  }
}

// The catalogue entries `url`'s market server publishes, official then community, as the view's
// update check keeps them.
services::market::PublishedCatalog published_by(const std::string& url) {
  asio::io_context io;
  std::optional<market_client::MarketResult<velmora::MarketCatalog>> answer;
  asio::co_spawn(io, market_client::MarketClient(url).fetch_catalog(),
                 [&](std::exception_ptr, market_client::MarketResult<velmora::MarketCatalog> r) {
                   answer = std::move(r);
                 });
  io.run();
  services::market::PublishedCatalog out;
  if (!answer || !*answer) return out;
  out.kind = services::market::PublishedCatalog::Kind::Loaded;
  out.entries = (*answer)->official;
  out.entries.insert(out.entries.end(), (*answer)->community.begin(), (*answer)->community.end());
  return out;
}

TEST(MarketTasks, APackageNotSignedOrNotTheOneAskedForIsRefusedBeforeAnyStopOrWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::string selected;  // the page shown: plenvo (installed, updated to `version`) or another
    std::string version;
    const char* text;
  } cases[] = {
      {"unsigned", {"--unsigned"}, "plenvo", "0.2.0", "Paquet non vérifié : signature absente"},
      {"another key",
       {"--wrong-key"},
       "plenvo",
       "0.2.0",
       "Paquet non vérifié : signature invalide"},
      {"tampered",
       {"--checksum", "tampered"},
       "plenvo",
       "0.2.0",
       "Paquet non vérifié : signature invalide"},
      {"another version",
       {"--mislabel", "version"},
       "plenvo",
       "0.2.0-bis",
       "Paquet non vérifié : version 0.2.0 au lieu de 0.2.0-bis"},
      // Listed as a service of its own, the package holds plenvo.
      {"another id",
       {"--mislabel", "id"},
       "plenvo-bis",
       "",
       "Paquet non vérifié : identifiant plenvo au lieu de plenvo-bis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    PackageMarket server(
        {{.id = "plenvo", .version = "0.1.0"}, {.id = "plenvo", .version = "0.2.0"}}, c.faults);
    ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
    HubContext hub({market_package({.id = "plenvo", .version = "0.1.0"})});
    StopsServices stops(hub.manager());
    ASSERT_TRUE(hub.manager().launch_service("plenvo", "").ok());
    const fs::path registry_file = hub.local().services() / "registry.json";
    const std::string registry_before = read_file(registry_file);
    MarketState s;
    s.selected_id = c.selected;
    s.updates = {ServiceUpdate{"plenvo", "0.1.0", c.version}};
    s.published = published_by(server.url());
    ui::Signal<MarketState> state(std::move(s));
    StatusTrail trail(state);
    ui::TestHost host(trail.detail_page(hub));

    const bool update = c.selected == "plenvo";
    ASSERT_TRUE(host.click(button(host, update ? "⬆️ Mettre à jour" : "Installer")));
    ASSERT_TRUE(trail.wait_for_end(host));
    EXPECT_EQ(trail.take(),
              (std::vector<InstallStatus>{InstallStatus::downloading(), InstallStatus::installing(),
                                          InstallStatus::failed(c.text)}));
    EXPECT_EQ(failure_texts(host), std::vector<std::string>{c.text});
    EXPECT_TRUE(
        logged(capture, platform::log::Level::Error, service_detail::kLogTarget,
               std::string(update ? "Mise à jour échouée: " : "Installation echouee: ") + c.text));
    // Nothing stopped, replaced or added.
    EXPECT_TRUE(service_manager::launcher::is_running(hub.manager().launcher(), "plenvo"));
    auto installed = hub.manager().installed_services();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].manifest.version, "0.1.0");
    EXPECT_EQ(read_file(registry_file), registry_before);
    EXPECT_FALSE(fs::exists(hub.local().services() / "plenvo-bis"));
  }
}

// A 16 MiB tmpfs over the services folder, for as long as it lives. Mounting needs the
// CAP_SYS_ADMIN capability; `mounted()` says whether it could.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string why_not() const { return std::strerror(error_); }

 private:
  fs::path folder_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(MarketTasks, APackageTooBigForTheDiskIsRefusedBeforeAnythingIsWritten) {
  platform::log::Capture capture;
  PackageMarket server({{.id = "plenvo", .version = "0.1.0"}}, {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub;
  SmallDisk disk(hub.local().services());
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs to fill (mount: " << disk.why_not() << ")";
  auto state = selected("plenvo");
  StatusTrail trail(state);
  ui::TestHost host(trail.detail_page(hub));

  ASSERT_TRUE(host.click(button(host, "Installer")));
  ASSERT_TRUE(trail.wait_for_end(host));
  const std::vector<InstallStatus> statuses = trail.take();
  ASSERT_EQ(statuses.size(), 3u);
  ASSERT_EQ(statuses[2].kind, InstallStatus::Kind::Failed);
  // The free 16 MiB cannot hold the package, a tenth more and 16 MiB.
  EXPECT_TRUE(std::regex_match(
      statuses[2].message,
      std::regex("Espace disque insuffisant : 1[6-9],[0-9] Mo requis, 16,8 Mo disponibles")))
      << statuses[2].message;
  EXPECT_EQ(failure_texts(host), std::vector<std::string>{statuses[2].message});
  EXPECT_TRUE(capture.contains("Installation echouee: " + statuses[2].message));
  EXPECT_TRUE(fs::is_empty(hub.local().services()));
  EXPECT_FALSE(hub.manager().is_installed("plenvo"));
}

TEST(MarketTasks, ADownloadShowsItsProgressAndAnnulerEndsItWritingNothing) {
  // The server sends the head and this much of the package, then holds the rest back.
  constexpr std::uint64_t kSent = 50'000;
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "install");
    // The built-in row installs 0.1.0; the update goes to 0.2.0.
    const PackageSpec asked{.id = "plenvo", .version = update ? "0.2.0" : "0.1.0"};
    const std::string package = market_package(asked);
    ASSERT_GT(package.size(), kSent);
    platform::log::Capture capture;
    PackageMarket server({asked}, {"--stall-package-after", std::to_string(kSent)});
    ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
    std::vector<std::string> packages;
    if (update) packages.push_back(market_package({.id = "plenvo", .version = "0.1.0"}));
    HubContext hub(packages);
    const fs::path registry_file = hub.local().services() / "registry.json";
    const std::string registry_before = fs::exists(registry_file) ? read_file(registry_file) : "";
    MarketState s;
    s.selected_id = "plenvo";
    s.updates = {ServiceUpdate{"plenvo", "0.1.0", "0.2.0"}};
    ui::Signal<MarketState> state(std::move(s));
    ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));
    const std::string label = update ? "⬆️ Mettre à jour" : "Installer";

    ASSERT_TRUE(host.click(button(host, label)));
    const std::string line = service_manager::package_preflight::size_text(kSent) + " / " +
                             service_manager::package_preflight::size_text(package.size());
    ASSERT_TRUE(host.wait_until([&] { return bool(host.find_text(line)); })) << host.html();
    // The bar: a 4 px track in the raised colour, filled in the accent colour to the share.
    ui::TestNode track = host.select(
        "[style=\"width: 100%; height: 4px; background: #2a3f5f; border-radius: 2px; overflow: "
        "hidden;\"]");
    ASSERT_TRUE(track);
    ASSERT_EQ(track.children().size(), 1u);
    EXPECT_EQ(track.children()[0].attr("style"),
              fmt::format("width: {}%; height: 100%; background: #1a9fff; border-radius: 2px;",
                          kSent * 100 / package.size()));

    ASSERT_TRUE(host.click(button(host, "Annuler")));
    ASSERT_TRUE(host.wait_until([&] { return !state.peek().install_status.has_value(); }));
    host.run_until_idle();
    ASSERT_TRUE(button(host, label));
    EXPECT_FALSE(is_disabled(button(host, label)));
    EXPECT_FALSE(host.find_text(line));
    EXPECT_FALSE(button(host, "Annuler"));
    EXPECT_TRUE(logged(capture, platform::log::Level::Info, service_detail::kLogTarget,
                       "Téléchargement annulé: plenvo"));
    EXPECT_FALSE(capture.contains("echoue"));
    EXPECT_EQ(fs::exists(registry_file) ? read_file(registry_file) : "", registry_before);
    EXPECT_EQ(hub.manager().is_installed("plenvo"), update);
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

// Bounds short enough for a stalled server to fail the task within the test.
market_client::Limits short_limits() {
  market_client::Limits limits;
  limits.connect = 5s;
  limits.send = 5s;
  limits.read_idle = 400ms;
  limits.transfer = 10s;
  return limits;
}

TEST(MarketTasks, DownloadFailuresEndInTheClientsTextAndTouchNothing) {
  PackageMarket stalled({{.id = "plenvo", .version = "0.1.0"}}, {"--stall-after", "0"});
  PackageMarket missing({{.id = "plenvo", .version = "0.1.0"}}, {"--status", "404 Not Found"});
  struct Case {
    const char* name;
    std::string url;
    std::string shown;     // in French
    std::string original;  // the system's or the server's own text, kept in the log
  } cases[] = {
      {"refused", "http://127.0.0.1:1",
       "Erreur réseau : Connexion à 127.0.0.1:1 impossible : connexion refusée",
       "Connection refused"},
      {"stalled", stalled.url(), "Erreur réseau : Lecture réponse : délai dépassé (1 s)",
       "Connection timed out"},
      {"not found", missing.url(), "Erreur serveur : HTTP HTTP/1.1 404 Introuvable",
       "HTTP HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    ScopedEnv origin("VELMORA_ORIGIN_URL", c.url);
    HubContext hub;
    auto state = selected("plenvo");
    StatusTrail trail(state);
    ui::TestHost host(trail.detail_page(hub, short_limits()));
    ASSERT_TRUE(host.click(button(host, "Installer")));
    ASSERT_TRUE(trail.wait_for_end(host));
    const std::vector<InstallStatus> statuses = trail.take();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], InstallStatus::downloading());
    const InstallStatus& end = statuses[1];
    ASSERT_EQ(end.kind, InstallStatus::Kind::Failed);
    EXPECT_EQ(end.message, c.shown);
    EXPECT_TRUE(
        capture.contains("Telechargement echoue: " + end.message + " (" + c.original + ")"));
    EXPECT_FALSE(fs::exists(hub.local().services() / "registry.json"));
    // Enabled again, with the text under it.
    EXPECT_FALSE(is_disabled(button(host, "Installer")));
    EXPECT_EQ(failure_texts(host), std::vector<std::string>{end.message});
  }
}

TEST(MarketTasks, ACatalogueThatFailsDuringThePackageCheckIsLoggedWithItsOriginal) {
  TempDir files;
  write_file(files.path() / "not-json.txt", "<html>maintenance</html>");
  struct Case {
    const char* name;
    std::vector<std::string> faults;  // on the catalogue only: the package comes whole
    bool update;
    std::string shown;     // in French; the log line adds the original in parentheses
    std::string original;  // empty: any text, as the JSON reader words it
  } cases[] = {
      {"HTTP 500",
       {"--catalog-only", "--status", "500 Internal Server Error"},
       false,
       "Erreur serveur : HTTP HTTP/1.1 500 Erreur interne du serveur",
       "HTTP HTTP/1.1 500 Internal Server Error"},
      {"not JSON",
       {"--catalog-body", (files.path() / "not-json.txt").string()},
       false,
       "Erreur de parsing : ",
       ""},
      {"chunked", {"--catalog-only", "--chunked"}, true, "Erreur de parsing : ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    PackageMarket server(
        {{.id = "plenvo", .version = "0.1.0"}, {.id = "plenvo", .version = "0.2.0"}}, c.faults);
    ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
    std::vector<std::string> packages;
    if (c.update) packages.push_back(market_package({.id = "plenvo", .version = "0.1.0"}));
    HubContext hub(packages);
    auto state = selected("plenvo", {ServiceUpdate{"plenvo", "0.1.0", "0.2.0"}});
    StatusTrail trail(state);
    ui::TestHost host(trail.detail_page(hub));
    ASSERT_TRUE(host.click(button(host, c.update ? "⬆️ Mettre à jour" : "Installer")));
    ASSERT_TRUE(trail.wait_for_end(host));
    const InstallStatus end = state.peek().install_status->second;
    ASSERT_EQ(end.kind, InstallStatus::Kind::Failed);
    EXPECT_TRUE(end.message.starts_with(c.shown)) << end.message;
    const std::string prefix = c.update ? "Mise à jour échouée: " : "Installation echouee: ";
    std::vector<std::string> errors;
    for (const auto& line : capture.lines()) {
      if (line.level == platform::log::Level::Error) errors.push_back(line.message);
    }
    ASSERT_EQ(errors.size(), 1u);
    // The French text first, then the original, as every market failure's line.
    if (!c.original.empty()) {
      EXPECT_EQ(errors[0], prefix + end.message + " (" + c.original + ")");
    } else {
      EXPECT_TRUE(errors[0].starts_with(prefix + end.message + " (")) << errors[0];
      EXPECT_TRUE(errors[0].ends_with(")")) << errors[0];
      EXPECT_GT(errors[0].size(), prefix.size() + end.message.size() + 3) << errors[0];
    }
    // The page shows the French text alone.
    EXPECT_EQ(failure_texts(host), std::vector<std::string>{end.message});
    EXPECT_EQ(hub.manager().is_installed("plenvo"), c.update);
  }
}

TEST(MarketTasks, EachTaskReadsTheServerAddressWhenItStarts) {
  PackageMarket server({{.id = "plenvo", .version = "0.1.0"}}, {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", "http://127.0.0.1:1");
  HubContext hub;
  auto state = selected("plenvo");
  StatusTrail trail(state);
  ui::TestHost host(trail.detail_page(hub));
  ASSERT_TRUE(host.click(button(host, "Installer")));
  ASSERT_TRUE(trail.wait_for_end(host));
  EXPECT_EQ(state.peek().install_status->second.kind, InstallStatus::Kind::Failed);
  trail.take();

  ScopedEnv moved("VELMORA_ORIGIN_URL", server.url());
  ASSERT_TRUE(host.click(button(host, "Installer")));
  ASSERT_TRUE(trail.wait_for_end(host));
  EXPECT_EQ(trail.take(), kSucceeded);
  EXPECT_TRUE(hub.manager().is_installed("plenvo"));
}

// The market view as a tab of the hub shows it, with a way to take it off the page and the
// hub's registry of package operations above it, as App's shell provides it.
struct MarketTabProps {
  ui::Signal<bool> shown;
  bool operator==(const MarketTabProps&) const = default;
};
ui::Element MarketTab(ui::Scope& cx, const MarketTabProps& props) {
  cx.use_hook([&] {
    cx.provide_context(services::market::make_install_registry(cx));
    return true;
  });
  if (!props.shown.read()) return ui::p({}, {"Salon"});
  return ui::component(services::market::MarketView);
}

void show_market(ui::TestHost& host, const ui::Signal<bool>& shown, bool on) {
  shown.set(on);
  host.run_until_idle();
}

TEST(MarketTasks, ADownloadGoesOnWhenItsPageOrTheMarketIsLeftAndEndsWithTheHub) {
  // The server sends the head and this much of the package, then holds the rest back.
  constexpr std::uint64_t kSent = 50'000;
  const PackageSpec asked{.id = "plenvo", .version = "0.1.0", .name = "Plenvo"};
  const std::string package = market_package(asked);
  ASSERT_GT(package.size(), kSent);
  platform::log::Capture capture;
  PackageMarket server({asked}, {"--stall-package-after", std::to_string(kSent)});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub;
  ui::Signal<bool> shown{true};
  auto host = std::make_unique<ui::TestHost>(
      hosted(hub.context(), [shown] { return ui::component(MarketTab, MarketTabProps{shown}); }));
  ASSERT_TRUE(host->click(host->find_text("Découvrir")));
  ASSERT_TRUE(host->click(host->find_text("Plenvo")));
  ASSERT_TRUE(host->click(button(*host, "Installer")));
  const std::string line = service_manager::package_preflight::size_text(kSent) + " / " +
                           service_manager::package_preflight::size_text(package.size());
  ASSERT_TRUE(host->wait_until([&] { return bool(host->find_text(line)); }));

  // Back to the catalogue: the download goes on, and the card tells it.
  ASSERT_TRUE(host->click(host->find_text("← Retour au catalogue")));
  ui::TestNode card = host->find_text("Plenvo").parent().parent();
  EXPECT_TRUE(host->find_text("Telechargement..."));
  EXPECT_EQ(card.text().find("Installer"), std::string::npos) << card.text();
  EXPECT_NE(card.text().find("Telechargement..."), std::string::npos) << card.text();

  // Reopened: what has arrived, the bar at its true width, the status tile.
  ASSERT_TRUE(host->click(host->find_text("Plenvo")));
  EXPECT_TRUE(host->find_text(line));
  ui::TestNode track = host->select(
      "[style=\"width: 100%; height: 4px; background: #2a3f5f; border-radius: 2px; overflow: "
      "hidden;\"]");
  ASSERT_TRUE(track);
  EXPECT_EQ(track.children()[0].attr("style"),
            fmt::format("width: {}%; height: 100%; background: #1a9fff; border-radius: 2px;",
                        kSent * 100 / package.size()));
  EXPECT_EQ(host->find_text("Statut").parent().children()[1].text(), "Téléchargement…");
  EXPECT_TRUE(is_disabled(button(*host, "Telechargement...")));

  // The reopened page's "Annuler" ends that download.
  ASSERT_TRUE(host->click(button(*host, "Annuler")));
  EXPECT_TRUE(server.wait_for_closed_stalls(1));
  ASSERT_TRUE(button(*host, "Installer"));
  EXPECT_FALSE(is_disabled(button(*host, "Installer")));
  EXPECT_EQ(host->find_text("Statut").parent().children()[1].text(), "Disponible");
  EXPECT_TRUE(capture.contains("Téléchargement annulé: plenvo"));

  // Another tab: the market view goes, its download does not.
  ASSERT_TRUE(host->click(button(*host, "Installer")));
  ASSERT_TRUE(host->wait_until([&] { return bool(host->find_text(line)); }));
  show_market(*host, shown, false);
  ASSERT_TRUE(host->find_text("Salon"));
  std::this_thread::sleep_for(200ms);
  host->run_until_idle();
  EXPECT_EQ(server.closed_stalls(), 1u);

  // And back: a fresh market on the installed services, but the download is still shown, and
  // its page can still end it.
  show_market(*host, shown, true);
  EXPECT_EQ(host->select("h2").text(), "Services Installés");
  EXPECT_EQ(host->find_text("Rechercher un service...").value(), "");
  ASSERT_TRUE(host->click(host->find_text("Découvrir")));
  card = host->find_text("Plenvo").parent().parent();
  EXPECT_NE(card.text().find("Telechargement..."), std::string::npos) << card.text();
  ASSERT_TRUE(host->click(host->find_text("Plenvo")));
  EXPECT_TRUE(host->find_text(line));
  ASSERT_TRUE(host->click(button(*host, "Annuler")));
  EXPECT_TRUE(server.wait_for_closed_stalls(2));
  EXPECT_TRUE(button(*host, "Installer"));

  // The hub's end drops a download, writing nothing.
  ASSERT_TRUE(host->click(button(*host, "Installer")));
  ASSERT_TRUE(host->wait_until([&] { return bool(host->find_text(line)); }));
  show_market(*host, shown, false);
  EXPECT_TRUE(host->dom_errors().empty());
  host.reset();
  EXPECT_TRUE(server.wait_for_closed_stalls(3));
  for (const auto& logged_line : capture.lines()) {
    EXPECT_FALSE(logged_line.message.starts_with("Telechargement echoue")) << logged_line.message;
  }
  EXPECT_FALSE(hub.manager().is_installed("plenvo"));
}

TEST(MarketTasks, AnOperationEndedWhileTheMarketWasLeftShowsItsOutcomeOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool installed;
    const char* failure;  // the page's failure line, or none
  } cases[] = {
      {"installed", {}, true, nullptr},
      {"refused",
       {"--checksum", "wrong"},
       false,
       "Paquet non vérifié : somme de contrôle différente pour plenvo 0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    std::vector<std::string> faults = c.faults;
    faults.insert(faults.end(), {"--pause-package", "800"});
    PackageMarket server({{.id = "plenvo", .version = "0.1.0", .name = "Plenvo"}}, faults);
    ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
    HubContext hub;
    ui::Signal<bool> shown{true};
    ui::TestHost host(
        hosted(hub.context(), [shown] { return ui::component(MarketTab, MarketTabProps{shown}); }));
    ASSERT_TRUE(host.click(host.find_text("Découvrir")));
    ASSERT_TRUE(host.click(host.find_text("Plenvo")));
    ASSERT_TRUE(host.click(button(host, "Installer")));
    ASSERT_TRUE(button(host, "Telechargement..."));
    show_market(host, shown, false);

    // It ends while the person is elsewhere.
    ASSERT_TRUE(host.wait_until([&] {
      return capture.contains(c.installed ? std::string("Service installe: plenvo")
                                          : std::string("Installation echouee: ") + c.failure);
    }));
    EXPECT_EQ(hub.manager().is_installed("plenvo"), c.installed);

    show_market(host, shown, true);
    ASSERT_TRUE(host.click(host.find_text("Découvrir")));
    ASSERT_TRUE(host.click(host.find_text("Plenvo")));
    if (c.installed) {
      EXPECT_TRUE(button(host, "Lancer"));
      EXPECT_TRUE(button(host, "Désinstaller"));
    } else {
      EXPECT_EQ(failure_texts(host), std::vector<std::string>{c.failure});
      EXPECT_FALSE(is_disabled(button(host, "Installer")));
    }

    // Seen once: the next market starts without it.
    show_market(host, shown, false);
    show_market(host, shown, true);
    ASSERT_TRUE(host.click(host.find_text("Découvrir")));
    ASSERT_TRUE(host.click(host.find_text("Plenvo")));
    EXPECT_TRUE(failure_texts(host).empty());
    EXPECT_TRUE(button(host, c.installed ? "Lancer" : "Installer"));
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

TEST(MarketTasks, AFreshMarketKeepsOnlyAStatusStillRunningOrEndedUnseen) {
  using services::market::InstallPair;
  const InstallPair downloading{{"plenvo", InstallStatus::downloading(10, 100)}};
  const InstallPair done{{"plenvo", InstallStatus::done()}};
  const InstallPair failed{{"plenvo", InstallStatus::failed("x")}};
  struct Case {
    const char* name;
    InstallPair current, left_with;
    bool kept;
  } cases[] = {
      {"none", {}, {}, false},
      {"running, left with it", downloading, downloading, true},
      {"ended meanwhile", done, downloading, true},
      {"failed meanwhile", failed, downloading, true},
      {"ended before the last view went", done, done, false},
      {"failed before the last view went", failed, failed, false},
      {"cancelled meanwhile", {}, downloading, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarketState fresh = services::market::fresh_market_state(c.current, c.left_with);
    EXPECT_EQ(fresh.install_status, c.kept ? c.current : InstallPair{});
    fresh.install_status.reset();
    EXPECT_EQ(fresh, MarketState{});
  }
}

// A market server of two answers on loopback: the package at the first request, then a
// catalogue that publishes the package's checksum at the second, held back until release(). It
// stands for a server slow to send its catalogue while a task verifies the package it got.
class HeldCatalogServer {
 public:
  explicit HeldCatalogServer(const PackageSpec& spec)
      : package_(market_package(spec)), catalog_(catalog_of(spec, package_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldCatalogServer() {
    release();
    // Wakes an accept still waiting; a connection nobody answers is dropped with the acceptor.
    for (int i = 0; i < 3; ++i) {
      boost::system::error_code ec;
      asio::ip::tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static std::string catalog_of(const PackageSpec& spec, const std::string& package) {
    velmora::MarketEntry entry;
    entry.manifest = *velmora::ServiceManifest::deserialize(market_manifest(spec));
    entry.manifest.checksum = platform::sha256_hex(package);
    entry.signature = platform::ed25519::SigningKey::read_pem(MARKET_SIGNING_KEY)
                          ->sign_base64(*entry.manifest.checksum);
    entry.downloadable = true;
    velmora::MarketResponse answer;
    answer.success = true;
    answer.data.emplace().official.push_back(std::move(entry));
    platform::json::Writer writer;
    answer.serialize(writer);
    return writer.take();
  }
  // Answers the requests one connection at a time: the package, and the catalogue (held back
  // once the package has gone out). The market view's own update check gets it at once.
  void serve() {
    bool package_sent = false;
    for (int i = 0; i < 3; ++i) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf buffer;
      asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      const bool package = head.find("/api/market/package/") != std::string::npos;
      if (!package && package_sent) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      asio::write(socket,
                  asio::buffer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                               (package ? package_ : catalog_)),
                  ec);
      package_sent = package_sent || package;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string package_, catalog_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread thread_;
};

TEST(MarketTasks, LeavingThePageOnceThePackageArrivedStillFinishesTheInstall) {
  platform::log::Capture capture;
  HeldCatalogServer server({.id = "plenvo", .version = "0.1.0", .name = "Plenvo"});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub;
  ui::TestHost host(
      hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
  ASSERT_TRUE(host.click(host.find_text("Découvrir")));
  ASSERT_TRUE(host.click(host.find_text("Plenvo")));
  ASSERT_TRUE(host.click(button(host, "Installer")));
  // The package is in; its catalogue entry is held back while the page goes.
  ASSERT_TRUE(host.wait_until([&] { return bool(button(host, "Installation...")); }));
  ASSERT_TRUE(host.click(host.find_text("← Retour au catalogue")));
  server.release();

  ASSERT_TRUE(host.wait_until([&] { return capture.contains("Service installe: plenvo"); }));
  EXPECT_TRUE(hub.manager().is_installed("plenvo"));
  // Reopened, the page shows the finished install, its buttons usable.
  host.run_until_idle();
  ASSERT_TRUE(host.click(host.find_text("Plenvo")));
  EXPECT_FALSE(is_disabled(button(host, "Lancer")));
  EXPECT_FALSE(is_disabled(button(host, "Désinstaller")));
}

TEST(MarketTasks, LeavingThePageDuringAnUninstallStillEndsItWithItsLine) {
  platform::log::Capture capture;
  ScopedEnv origin("VELMORA_ORIGIN_URL", "http://127.0.0.1:1");
  HubContext hub;
  ASSERT_TRUE(hub.manager().install_package(market_package({.id = "plenvo", .name = "Plenvo"})));
  ui::TestHost host(
      hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
  ASSERT_TRUE(host.click(host.find_text("Plenvo")));
  ASSERT_TRUE(confirm_uninstall(host));
  // Back while the uninstall runs on the worker pool (when it has not ended already).
  if (auto back = host.find_text("← Retour au catalogue")) {
    ASSERT_TRUE(host.click(back));
  }
  ASSERT_TRUE(host.wait_until([&] { return capture.contains("Service désinstallé: plenvo"); }));
  EXPECT_FALSE(hub.manager().is_installed("plenvo"));
  host.run_until_idle();
  EXPECT_EQ(host.select("h2").text(), "Services Installés");
}

// The first captured line whose message begins with `prefix`, or none.
std::optional<platform::log::Capture::Line> line_starting(const platform::log::Capture& capture,
                                                          std::string_view prefix) {
  for (const auto& line : capture.lines()) {
    if (line.message.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

TEST(MarketView, UpdateCheckListsInstalledServicesWithANewerCatalogueVersion) {
  platform::log::Capture capture;
  PackageMarket server({{.id = "notes", .version = "1.1.0"},
                        {.id = "notes", .version = "1.0.0"},
                        {.id = "agenda", .version = "1.9.0"},
                        {.id = "atelier", .version = "1.10.0", .source = "tiers"},
                        {.id = "skarrow", .version = "0.2.0"}},
                       {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub(
      {market_package({.id = "notes", .name = "Notes"}),
       market_package({.id = "agenda", .version = "2.0.0", .name = "Agenda"}),
       // 1.10.0 is greater than 1.9.0: versions compare by SemVer precedence.
       market_package(
           {.id = "atelier", .version = "1.9.0", .name = "Atelier", .source = "tiers"})});
  ui::TestHost host(
      hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
  // The catalogue is there at once, before the check answers.
  EXPECT_EQ(host.select("h2").text(), "Services Installés");
  ASSERT_TRUE(
      host.wait_until([&] { return capture.contains("Market: 2 mise(s) à jour disponible(s)"); }));
  host.run_until_idle();
  EXPECT_EQ(host.find_text("Installés").parent().children()[2].text(), "3 • 2 MAJ");
  EXPECT_EQ(host.find_all_text("Mise à jour").size(), 2u);
  ASSERT_TRUE(host.click(host.find_text("Notes")));
  EXPECT_TRUE(host.find_text("v1.0.0 → v1.1.0"));
  ASSERT_TRUE(host.click(host.find_text("← Retour au catalogue")));
  ASSERT_TRUE(host.click(host.find_text("Atelier")));
  EXPECT_TRUE(button(host, "⬆️ Mettre à jour"));
  EXPECT_TRUE(host.find_text("v1.9.0 → v1.10.0"));
  ASSERT_TRUE(host.click(host.find_text("← Retour au catalogue")));
  ASSERT_TRUE(host.click(host.find_text("Agenda")));
  EXPECT_FALSE(button(host, "⬆️ Mettre à jour"));  // 1.9.0 is below the installed 2.0.0
  // A built-in service that is not installed never gets an update.
  ASSERT_TRUE(host.click(host.find_text("Découvrir")));
  EXPECT_EQ(host.find_all_text("Mise à jour").size(), 2u);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(MarketView, AFailedCheckIsOneDebugLineAndChangesNothing) {
  TempDir files;
  write_file(files.path() / "refusal.json", R"({"success": false, "error": "maintenance"})");
  PackageMarket refusing({}, {"--catalog-body", (files.path() / "refusal.json").string()});
  struct Case {
    const char* name;
    std::string url;
    std::string text;  // the beginning of the line
  } cases[] = {
      {"no server", "http://127.0.0.1:1",
       "Vérification des mises à jour échouée: Erreur réseau : Connexion à 127.0.0.1:1 "
       "impossible : "},
      {"success false", refusing.url(),
       "Vérification des mises à jour échouée: Erreur serveur : maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    ScopedEnv origin("VELMORA_ORIGIN_URL", c.url);
    HubContext hub;
    ui::TestHost host(
        hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
    ASSERT_TRUE(host.wait_until([&] { return bool(line_starting(capture, c.text)); }));
    auto line = line_starting(capture, c.text);
    EXPECT_EQ(line->level, platform::log::Level::Debug);
    EXPECT_EQ(line->target, "velmora_central::services::market");
    EXPECT_EQ(host.select("h2").text(), "Services Installés");
    EXPECT_EQ(host.find_text("Installés").parent().children()[2].text(), "0");
  }
}

TEST(MarketView, TheUpdateCheckRunsAgainAfterEachInstallAndUninstall) {
  platform::log::Capture capture;
  // The built-in row installs 0.1.0 while the market also lists 0.2.0.
  PackageMarket server({{.id = "plenvo", .version = "0.1.0", .name = "Plenvo"},
                        {.id = "plenvo", .version = "0.2.0", .name = "Plenvo"}},
                       {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  HubContext hub;
  ui::TestHost host(
      hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
  auto badge = [&] { return host.find_text("Installés").parent().children()[2].text(); };
  ASSERT_TRUE(host.click(host.find_text("Découvrir")));
  ASSERT_TRUE(host.click(host.find_text("Plenvo")));
  ASSERT_TRUE(host.click(button(host, "Installer")));
  ASSERT_TRUE(host.wait_until([&] { return capture.contains("Service installe: plenvo"); }));

  // Offered at once, without leaving the view.
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_text("v0.1.0 → v0.2.0")); }));
  EXPECT_TRUE(button(host, "⬆️ Mettre à jour"));
  EXPECT_EQ(badge(), "1 • 1 MAJ");

  // Uninstalled: the check runs again and the update goes with the service.
  ASSERT_TRUE(confirm_uninstall(host));
  ASSERT_TRUE(host.wait_until([&] { return badge() == "0"; }));
  EXPECT_EQ(host.find_all_text("Mise à jour").size(), 0u);
  std::size_t checks = 0;
  for (const std::string& request : server.requests()) {
    checks += request == "GET /api/market/catalog HTTP/1.1";
  }
  EXPECT_EQ(checks, 4u);  // the view's, the package check's, after the install, after the uninstall
  EXPECT_TRUE(host.dom_errors().empty());
}

// A failed catalogue is asked for again when "Au marché" is chosen again and at once by
// "Réessayer"; a market shown anew starts without the last error.
TEST(MarketTasks, AFailedCatalogueIsFetchedAgainWhenReopenedOrRetried) {
  const std::string refusing = "http://127.0.0.1:1";
  PackageMarket server({{.id = "tavrel", .version = "0.1.0", .name = "Tavrel"}}, {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", refusing);
  HubContext hub;
  ui::Signal<bool> shown{true};
  ui::TestHost host(
      hosted(hub.context(), [shown] { return ui::component(MarketTab, MarketTabProps{shown}); }));
  const auto failed = [&] {
    return bool(button(host, "Réessayer")) &&
           host.html().find("Erreur réseau : ") != std::string::npos;
  };
  const auto listed = [&] { return bool(host.find_text("Tavrel")); };
  ASSERT_TRUE(host.click(host.find_text("Au marché")));
  ASSERT_TRUE(host.wait_until(failed)) << host.html();

  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"chosen again",
       [&] {
         ASSERT_TRUE(host.click(host.find_text("Installés")));
         ASSERT_TRUE(host.click(host.find_text("Au marché")));
       }},
      {"retried", [&] { ASSERT_TRUE(host.click(button(host, "Réessayer"))); }},
  };
  bool first = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!std::exchange(first, false)) {
      // Shown anew while the market refuses: a fresh fetch, failed again, and no stale list.
      show_market(host, shown, false);
      show_market(host, shown, true);
      ASSERT_TRUE(host.click(host.find_text("Au marché")));
      ASSERT_TRUE(host.wait_until(failed)) << host.html();
      EXPECT_FALSE(listed());
    }
    ::setenv("VELMORA_ORIGIN_URL", server.url().c_str(), 1);
    step.act();
    // At once: the error gives way to the loading line, then to what the market publishes.
    EXPECT_TRUE(host.find_text("Chargement du marché...")) << host.html();
    EXPECT_FALSE(button(host, "Réessayer"));
    ASSERT_TRUE(host.wait_until(listed)) << host.html();
    ::setenv("VELMORA_ORIGIN_URL", refusing.c_str(), 1);
  }
  // A catalogue that came is not asked for again by choosing its category.
  ASSERT_TRUE(host.click(host.find_text("Installés")));
  ASSERT_TRUE(host.click(host.find_text("Au marché")));
  EXPECT_TRUE(listed());
  EXPECT_TRUE(host.dom_errors().empty());
}

// The hub's own market closed (its port held by another program, or its server that does not
// start again): the market page shows why and what to do, asks nothing of what answers at the
// address, and "Réessayer" reaches the market once it is back.
struct GatedMarketProps {
  std::shared_ptr<const market_client::Gate> gate;
  ui::Signal<bool> shown;
  bool operator==(const GatedMarketProps&) const = default;
};
ui::Element GatedMarket(ui::Scope& cx, const GatedMarketProps& props) {
  cx.use_hook([&] {
    market_client::Limits limits;
    limits.gate = props.gate;
    cx.provide_context(std::move(limits));
    return true;
  });
  return ui::component(MarketTab, MarketTabProps{props.shown});
}

TEST(MarketTasks, AClosedMarketSaysWhyAndIsAskedOnceItOpens) {
  PackageMarket server({{.id = "tavrel", .version = "0.1.0", .name = "Tavrel"}}, {});
  ScopedEnv origin("VELMORA_ORIGIN_URL", server.url());
  auto gate = std::make_shared<market_client::Gate>();
  const std::string why =
      "le port 20008 du marché de Velmora Central est pris par un autre programme, qui n'est pas "
      "interrogé. Quittez Velmora Central et relancez-le : il prendra d'autres ports.";
  gate->close(why);
  HubContext hub;
  ui::Signal<bool> shown{true};
  ui::TestHost host(hosted(hub.context(), [gate, shown] {
    return ui::component(GatedMarket, GatedMarketProps{gate, shown});
  }));
  ASSERT_TRUE(host.click(host.find_text("Au marché")));
  ASSERT_TRUE(host.wait_until([&] { return bool(button(host, "Réessayer")); })) << host.html();
  EXPECT_TRUE(host.find_text("Erreur réseau : " + why)) << host.html();
  EXPECT_TRUE(server.requests().empty());

  gate->open();
  ASSERT_TRUE(host.click(button(host, "Réessayer")));
  ASSERT_TRUE(host.wait_until([&] { return bool(host.find_text("Tavrel")); })) << host.html();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /api/market/catalog HTTP/1.1"});
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
