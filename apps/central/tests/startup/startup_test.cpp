// The real velmora_central program started as a process with the browser host (and once with
// the desktop host under Xvfb): its start-up lines, the database service it finds or starts (an
// installed hub on ports of its own), its shutdown on SIGTERM and SIGINT, and its fatal stops
// (the database service cannot be found or built, or is another account's; the profile store
// cannot be opened). Each run has its own working directory,
// LOCALAPPDATA and a free loopback port for the database service.
#include <server_process.h>

#include <foreign_socket.h>
#include <scoped_umask.h>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <platform/tcp_probe.h>
#include <platform/unique_fd.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using amberlode::testing::free_loopback_block;
using amberlode::testing::ServerOptions;
using amberlode::testing::ServerProcess;
using amberlode::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 60s;  // a loaded two-core machine, the database service included
constexpr std::string_view kUrlLine = "Velmora UI: http://127.0.0.1:";

// A working directory and LOCALAPPDATA of its own for one run of the hub.
struct HubFolders {
  TempDir root;
  fs::path cwd = root.path() / "cwd";
  fs::path local = root.path() / "local";
  HubFolders() {
    fs::create_directories(cwd);
    fs::create_directories(local);
  }

  ServerOptions hub(const std::string& amberlode_address,
                    fs::path program = VELMORA_CENTRAL_PATH) const {
    ServerOptions o;
    o.program = std::move(program);
    o.listen_addr = amberlode_address;
    o.working_dir = cwd;
    o.wait_ready = false;
    o.env = {{"LOCALAPPDATA", local.string()}, {"VELMORA_UI", "browser"}};  // in this order
    return o;
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gone, or a zombie of another parent that no longer runs.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// Kills the process at the end of the test unless it has ended: a failing test leaves no
// database service behind.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  ~Reaper() {
    if (pid_ > 0 && !ended(pid_)) ::kill(pid_, SIGKILL);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  pid_t pid_;
};

// The database service's pid from the hub's start-up line; -1 when there is none.
pid_t launched_pid(const std::string& output) {
  std::smatch m;
  std::regex line(R"(Amberlode a été lancé par Central \(PID: (\d+)\)\.)");
  return std::regex_search(output, m, line) ? std::stoi(m[1]) : -1;
}

// Every text appears in `output`, in this order.
::testing::AssertionResult in_order(const std::string& output,
                                    const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    std::size_t found = output.find(t, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: \"" << t << "\" in\n"
                                           << output;
    }
    at = found + t.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(HubStartup, DatabaseServiceAlreadyRunningIsLeftRunning) {
  HubFolders f;
  TempDir server_dir;
  ServerOptions server_options;
  server_options.data_dir = server_dir.path() / "data";
  server_options.working_dir = server_dir.path();
  ServerProcess server(server_options);

  ServerProcess hub(f.hub(server.address()));
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.errors();
  const fs::path webview = f.local / "Velmora-ULV" / "webview2";
  EXPECT_TRUE(in_order(
      hub.output(),
      {"Démarrage de Velmora Central...", "Vérification des dépendances...",
       "Vérification de la présence de Amberlode...", "Amberlode était déjà en cours d'exécution.",
       "Amberlode OK, démarrage de l'interface...", "WebView2 user data: " + webview.string(),
       std::string(kUrlLine)}));
  EXPECT_TRUE(fs::is_directory(webview));

  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
  const std::string out = hub.output();
  EXPECT_EQ(launched_pid(out), -1);
  EXPECT_EQ(out.find("Arrêt de Amberlode..."), std::string::npos);
  EXPECT_EQ(out.find("Amberlode arrêté."), std::string::npos);
  EXPECT_TRUE(alive(server.pid()));
  EXPECT_FALSE(server.wait_exit(0ms));  // still running, not ended
}

TEST(HubStartup, DatabaseServiceStartedByTheHubIsStoppedOnSigtermAndSigint) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    HubFolders f;
    ServerProcess hub(f.hub(free_loopback_block()));
    ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.errors();
    const pid_t child = launched_pid(hub.output());
    ASSERT_GT(child, 0) << hub.output();
    Reaper reaper(child);
    EXPECT_EQ(parent_of(child), hub.pid());
    EXPECT_TRUE(fs::is_directory(f.cwd / "data" / "amberlode"));

    hub.signal(signo);
    EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
    EXPECT_TRUE(in_order(
        hub.output(),
        {"Amberlode a été lancé par Central (PID: ", "Amberlode OK, démarrage de l'interface...",
         std::string(kUrlLine), "Arrêt de Amberlode...", "Amberlode arrêté."}));
    EXPECT_TRUE(ended(child)) << "the database service outlived the hub";
  }
}

TEST(HubStartup, DatabaseServiceStartedByTheHubEndsWhenTheHubIsKilled) {
  HubFolders f;
  ServerProcess hub(f.hub(free_loopback_block()));
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.errors();
  const pid_t child = launched_pid(hub.output());
  ASSERT_GT(child, 0) << hub.output();
  Reaper reaper(child);
  ASSERT_EQ(parent_of(child), hub.pid());

  // No shutdown step runs: only the kernel can end the child now.
  hub.kill();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended(child)) << "the database service outlived the killed hub (parent now "
                            << parent_of(child) << ")";
  EXPECT_EQ(hub.output().find("Arrêt de Amberlode..."), std::string::npos);
}

TEST(HubStartup, AWebViewFolderThatCannotBeMadeIsAWarningAndTheWindowOpens) {
  HubFolders f;
  // LOCALAPPDATA names a file: no folder can be made inside it.
  const fs::path file = f.root.path() / "not-a-folder";
  std::ofstream(file) << "x";
  ServerOptions options = f.hub(free_loopback_block());
  options.env.front().second = file.string();  // LOCALAPPDATA
  ServerProcess hub(options);
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.errors();
  const pid_t child = launched_pid(hub.output());
  Reaper reaper(child);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
  const std::string out = hub.output();
  EXPECT_TRUE(in_order(out, {"Amberlode OK, démarrage de l'interface...",
                             " WARN velmora_central: Impossible de créer le dossier WebView2: ",
                             std::string(kUrlLine)}));
  EXPECT_EQ(out.find("WebView2 user data: "), std::string::npos);
}

TEST(HubStartup, DatabaseServiceMissingAndNotBuildableEndsWithTheBanner) {
  HubFolders f;
  // A copy of the hub outside any build folder, with no amberlode-server beside it, no source
  // workspace above its working directory and none on the search path.
  const fs::path hub_copy = f.root.path() / "bin" / "velmora_central";
  fs::create_directories(hub_copy.parent_path());
  fs::copy_file(VELMORA_CENTRAL_PATH, hub_copy);
  ServerOptions options = f.hub(free_loopback_block(), hub_copy);
  options.env.emplace_back("PATH", (f.root.path() / "empty-path").string());

  ServerProcess hub(options);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 1);
  const std::string out = hub.output();
  const std::string err = hub.errors();
  EXPECT_TRUE(in_order(out, {"Vérification des dépendances...",
                             "Dépendances manquantes: Racine du workspace introuvable"}));
  EXPECT_EQ(out.find("Vérification de la présence de Amberlode..."), std::string::npos);
  EXPECT_EQ(out.find("Velmora UI:"), std::string::npos);
  EXPECT_TRUE(in_order(err, {"╔", "║ Dépendances ou Amberlode manquants.",
                             // the error's first 60 characters, the rest on the next lines
                             "║ Racine du workspace introuvable (pas de CMakeLists.txt [work ║\n",
                             "║ space] depuis ", "╚"}))
      << err;
  EXPECT_FALSE(fs::exists(f.local / "Velmora-ULV" / "webview2"));
}

TEST(HubStartup, AnInstalledHubWithoutItsDatabaseServiceAsksForAReinstall) {
  HubFolders f;
  // The package's layout with amberlode-server missing; a source workspace is no help here.
  const fs::path installed = f.root.path() / "usr" / "lib" / "velmora-central";
  fs::create_directories(installed);
  fs::copy_file(VELMORA_CENTRAL_PATH, installed / "velmora_central");
  std::ofstream(f.cwd / "CMakeLists.txt") << "# [workspace]\n";
  ServerOptions options = f.hub(free_loopback_block(), installed / "velmora_central");
  options.env.emplace_back("PATH", (f.root.path() / "empty-path").string());

  ServerProcess hub(options);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 1);
  const std::string out = hub.output();
  EXPECT_TRUE(in_order(out, {"Vérification des dépendances...",
                             "Dépendances manquantes: Installation incomplète : amberlode-server "
                             "est absent de " +
                                 installed.string() + ". Réinstallez le paquet velmora-central."}));
  EXPECT_EQ(out.find("construction"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.cwd / "target"));
  EXPECT_TRUE(in_order(hub.errors(), {"║ Installation incomplète : amberlode-server est absent de ",
                                      "║ L'installation de Velmora Central est incomplète :",
                                      "║ amberlode-server manque. Réinstallez le paquet :",
                                      "║ sudo apt install --reinstall velmora-central", "╚"}))
      << hub.errors();
}

TEST(HubStartup, ADatabaseServiceOfAnotherAccountIsRefusedWithTheBanner) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  HubFolders f;
  const std::string address = free_loopback_block();
  platform::UniqueFd theirs =
      platform::test_support::listener_owned_by(platform::test_support::kNobody, address);
  ASSERT_TRUE(theirs.valid());

  ServerProcess hub(f.hub(address));
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 1);
  const std::string refusal =
      "Le service de base de données à " + address + " appartient à un autre compte";
  const std::string out = hub.output();
  EXPECT_TRUE(in_order(out, {"Amberlode était déjà en cours d'exécution.", "ERROR", refusal}));
  EXPECT_EQ(out.find("Velmora UI:"), std::string::npos);
  EXPECT_EQ(launched_pid(out), -1);
  EXPECT_TRUE(in_order(hub.errors(), {"╔", "║ Le service de base de données à " + address,
                                      "║ Central ne lui confie pas vos données.", "╚"}))
      << hub.errors();
  EXPECT_FALSE(fs::exists(f.local / "Velmora-ULV" / "webview2"));
}

TEST(HubStartup, AListenerOfThisAccountThatIsNotItsDatabaseServiceIsRefusedWithTheBanner) {
  HubFolders f;
  const std::string address = free_loopback_block();
  // This test process: same account, but not the database service's program.
  platform::UniqueFd squatter = platform::test_support::listener_owned_by(::geteuid(), address);
  ASSERT_TRUE(squatter.valid());

  ServerProcess hub(f.hub(address));
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 1);
  const std::string refusal =
      "Le service de base de données à " + address + " n'est pas celui de Velmora Central";
  const std::string out = hub.output();
  EXPECT_TRUE(in_order(out, {"Amberlode était déjà en cours d'exécution.", "ERROR", refusal}));
  EXPECT_EQ(out.find("Amberlode OK"), std::string::npos) << "nothing may be handed out";
  EXPECT_EQ(out.find("Velmora UI:"), std::string::npos);
  EXPECT_TRUE(in_order(hub.errors(), {"╔", "║ Le service de base de données à " + address,
                                      "║ Central ne lui confie pas vos données.", "╚"}))
      << hub.errors();
}

TEST(HubStartup, ACompanionPortHeldByAnotherProcessIsNamedOnceAndTheHubRuns) {
  HubFolders f;
  const std::string address = free_loopback_block();
  const unsigned skarrow = std::stoul(address.substr(address.rfind(':') + 1)) + 1;
  platform::UniqueFd squatter = platform::test_support::listener_owned_by(
      ::geteuid(), "127.0.0.1:" + std::to_string(skarrow));
  ASSERT_TRUE(squatter.valid());

  ServerProcess hub(f.hub(address));
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.errors();
  Reaper reaper(launched_pid(hub.output()));
  const std::string out = hub.output();
  const std::string line = "Amberlode port " + std::to_string(skarrow) +
                           " of operator 'skarrow' is not held by Velmora Central's own database "
                           "service: its services get no database address";
  EXPECT_TRUE(in_order(out, {"Amberlode a été lancé par Central", "ERROR", line,
                             "Amberlode OK, démarrage de l'interface..."}));
  EXPECT_EQ(out.find(line), out.rfind(line)) << "one line";
  EXPECT_EQ(out.find("is not held by", out.find(line) + line.size()), std::string::npos) << out;
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
}

TEST(HubStartup, ADatabaseServiceKilledWhileTheHubRunsIsStartedAgain) {
  HubFolders f;
  ServerProcess hub(f.hub(free_loopback_block()));
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.errors();
  const pid_t first = launched_pid(hub.output());
  ASSERT_GT(first, 0);
  Reaper first_reaper(first);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(hub.wait_for_output("Amberlode restarted (PID: ", kStartTimeout)) << hub.output();
  std::smatch m;
  const std::string out = hub.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Amberlode restarted \(PID: (\d+)\))")));
  const pid_t second = std::stoi(m[1]);
  Reaper second_reaper(second);
  EXPECT_TRUE(in_order(
      out, {"ERROR",
            "Amberlode (PID: " + std::to_string(first) + ") has ended (signal 9): restarting it",
            "Amberlode launched successfully", "Amberlode restarted"}));
  EXPECT_EQ(parent_of(second), hub.pid());

  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
  EXPECT_TRUE(in_order(hub.output(),
                       {"Amberlode restarted", "Arrêt de Amberlode...", "Amberlode arrêté."}));
  EXPECT_TRUE(ended(second)) << "the restarted database service outlived the hub";
}

TEST(HubStartup, AnInstalledHubKeepsDatabasePortsOfItsOwn) {
  HubFolders f;
  const fs::path installed = f.root.path() / "usr" / "lib" / "velmora-central";
  fs::create_directories(installed);
  fs::copy_file(VELMORA_CENTRAL_PATH, installed / "velmora_central");
  fs::copy_file(AMBERLODE_SERVER_PATH, installed / "amberlode-server");
  ServerOptions options = f.hub("", installed / "velmora_central");  // the address unset

  std::string address;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ServerProcess hub(options);
    ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.output();
    const fs::path record = f.local / "Velmora-ULV" / "amberlode-ports";
    std::ifstream in(record);
    std::string remembered;
    std::getline(in, remembered);
    ASSERT_TRUE(remembered.starts_with("127.0.0.1:")) << remembered;
    EXPECT_EQ(platform::test_support::mode_of(record.c_str()), 0600u);
    if (start == 0) {
      address = remembered;
      EXPECT_NE(hub.output().find("Ports du service de base de données : "), std::string::npos);
    } else {
      EXPECT_EQ(remembered, address) << "kept from one start to the next";
      EXPECT_EQ(hub.output().find("Ports du service de base de données : "), std::string::npos);
    }
    EXPECT_NE(address, "127.0.0.1:50051");
    // The hub started its database service there, and it serves.
    const pid_t server = launched_pid(hub.output());
    EXPECT_GT(server, 0);
    EXPECT_TRUE(in_order(hub.output(), {"Checking if Amberlode is running at " + address,
                                        "Amberlode a été lancé par Central"}));
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
  }
}

// The whole answer to "GET `path`" at `address`, head included; empty when nothing answers.
std::string http_get(const std::string& address, const std::string& path) {
  auto parsed = platform::net::parse_socket_address(address);
  if (!parsed) return "";
  platform::UniqueFd socket(::socket(parsed->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&parsed->storage),
                parsed->length) != 0) {
    return "";
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// The package's layout in `root`: the hub, its database service, its market server and the demo
// packages with their signatures. Gives the number of packages.
std::size_t lay_out_package(const fs::path& installed) {
  fs::create_directories(installed / "market-demo");
  fs::copy_file(VELMORA_CENTRAL_PATH, installed / "velmora_central");
  fs::copy_file(AMBERLODE_SERVER_PATH, installed / "amberlode-server");
  fs::copy_file(MARKET_SERVER_PATH, installed / "market-server");
  std::size_t packages = 0;
  for (const auto& entry : fs::directory_iterator(MARKET_DEMO_DIR)) {
    if (entry.path().extension() == ".vsp") ++packages;
    fs::copy_file(entry.path(), installed / "market-demo" / entry.path().filename());
  }
  return packages;
}

// An installed hub with no market named runs the package's market server on its block's last
// port, in a group of its own, serving every demo package with the signature made at build time,
// and stops it when it ends; with VELMORA_ORIGIN_URL set, it starts none.
TEST(HubStartup, AnInstalledHubRunsItsOwnMarketUnlessOneIsNamed) {
  HubFolders f;
  const fs::path installed = f.root.path() / "usr" / "lib" / "velmora-central";
  const std::size_t packages = lay_out_package(installed);
  ASSERT_GT(packages, 0u);
  ASSERT_TRUE(fs::exists(installed / "market-demo" / "signatures.txt"));

  struct Case {
    const char* name;
    std::optional<std::string> origin;
  };
  for (const Case& c :
       {Case{"no market named", std::nullopt}, Case{"a market named", "http://127.0.0.1:9"}}) {
    SCOPED_TRACE(c.name);
    // A block named, not picked: a pick could meet another test's hub picking the same block.
    const std::string main_address = free_loopback_block();
    ServerOptions options = f.hub(main_address, installed / "velmora_central");
    if (c.origin) options.env.emplace_back("VELMORA_ORIGIN_URL", *c.origin);
    ServerProcess hub(options);
    ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.output();
    const std::string market = amberlode::testing::at_offset(main_address, 8);
    Reaper database(launched_pid(hub.output()));

    std::smatch m;
    const std::regex line("Marché lancé sur http://" + market + R"( \(PID: (\d+)\)\.)");
    const std::string output = hub.output();
    const bool started = std::regex_search(output, m, line);
    const pid_t pid = started ? std::stoi(m[1]) : -1;
    Reaper reaper(pid);
    if (c.origin) {
      EXPECT_FALSE(started) << hub.output();
      EXPECT_EQ(http_get(market, "/api/market/catalog"), "");
    } else {
      ASSERT_TRUE(started) << hub.output();
      EXPECT_EQ(parent_of(pid), hub.pid());
      EXPECT_EQ(::getpgid(pid), pid) << "a process group of its own";
      const std::string catalog = http_get(market, "/api/market/catalog");
      const std::regex signature(R"re("signature":\s*"[A-Za-z0-9+/]+=*")re");
      const auto signatures = std::distance(
          std::sregex_iterator(catalog.begin(), catalog.end(), signature), std::sregex_iterator());
      EXPECT_EQ(static_cast<std::size_t>(signatures), packages) << catalog;
    }
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
    if (started) EXPECT_TRUE(ended(pid)) << "the market outlived the hub";
    EXPECT_EQ(http_get(market, "/api/market/catalog"), "");
  }
}

// The signatures a catalogue answer lists.
std::size_t signature_count(const std::string& catalog) {
  const std::regex signature(R"re("signature":\s*"[A-Za-z0-9+/]+=*")re");
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(catalog.begin(), catalog.end(), signature), std::sregex_iterator()));
}

// The pid in the first match of `pattern`'s one group in `output`; -1 when none.
pid_t pid_in(const std::string& output, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(output, m, std::regex(pattern)) ? std::stoi(m[1]) : -1;
}

// A process of another account (uid 65534, taken for good with setuid) after the market's port
// of an installed hub: it binds it at once, or, racing the hub, as soon as the database service
// answers at the block's main port. It reports through a pipe: 'b' once it holds the port, 'x'
// when it cannot bind it, then 'c' for every connection it accepts there (each answered with a
// page of its own).
class ForeignMarket {
 public:
  ForeignMarket(const std::string& market, const std::optional<std::string>& race_main) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = platform::UniqueFd(ends[0]);
    platform::UniqueFd write_end(ends[1]);
    const auto port = platform::net::parse_socket_address(market);
    const auto knock = race_main ? platform::net::parse_socket_address(*race_main) : std::nullopt;
    static constexpr char kAnswer[] =
        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"success\":true,\"data\":"
        "{\"official\":[],\"community\":[]},\"error\":\"Votre clé Velmora a expiré\"}";
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child: system calls only, as after any fork of a program with threads.
    const int out = write_end.get();
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(5);
    if (knock) {
      const timespec pause{0, 1'000'000};
      for (int tries = 0;; ++tries) {
        if (tries > 60'000) ::_exit(6);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool answered =
            ::connect(s, reinterpret_cast<const sockaddr*>(&knock->storage), knock->length) == 0;
        ::close(s);
        if (answered) break;
        ::nanosleep(&pause, nullptr);
      }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&port->storage), port->length) != 0 ||
        ::listen(listener, 16) != 0) {
      (void)::write(out, "x", 1);
      ::_exit(0);
    }
    (void)::write(out, "b", 1);
    for (;;) {
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      (void)::write(out, "c", 1);
      (void)::send(peer, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::close(peer);
    }
  }
  ~ForeignMarket() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForeignMarket(const ForeignMarket&) = delete;
  ForeignMarket& operator=(const ForeignMarket&) = delete;

  // Its first report, within `wait`: true when it holds the port, false when it could not bind
  // it; none without a report.
  std::optional<bool> bound(std::chrono::milliseconds wait) {
    if (!read_end_.valid() || pid_ <= 0) return std::nullopt;
    pollfd p{read_end_.get(), POLLIN, 0};
    char report = 0;
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1 ||
        ::read(read_end_.get(), &report, 1) != 1) {
      return std::nullopt;
    }
    if (report == 'b') holds_ = true;
    return report == 'b';
  }

  // The connections it has accepted so far.
  int connections() {
    if (!holds_) return 0;
    for (;;) {
      pollfd p{read_end_.get(), POLLIN, 0};
      char report = 0;
      if (::poll(&p, 1, 0) != 1 || ::read(read_end_.get(), &report, 1) != 1) break;
      if (report == 'c') ++connections_;
    }
    return connections_;
  }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd read_end_;
  bool holds_ = false;
  int connections_ = 0;
};

// Another account predicts the installed hub's block and takes its market's port, before the hub
// starts or as soon as its database service answers: the hub never asks it. Taken first, the
// market is unavailable (one WARN line); raced, the port is the hub's already and its own market
// serves.
TEST(HubStartup, NoOtherAccountStandsInForTheInstalledHubsMarket) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another account needs root";
  HubFolders f;
  const fs::path installed = f.root.path() / "usr" / "lib" / "velmora-central";
  const std::size_t packages = lay_out_package(installed);
  ASSERT_GT(packages, 0u);
  for (bool race : {false, true}) {
    SCOPED_TRACE(race ? "raced as the database service answers" : "held before the start");
    const std::string main_address = free_loopback_block();
    const std::string market = amberlode::testing::at_offset(main_address, 8);
    ForeignMarket theirs(market, race ? std::optional(main_address) : std::nullopt);
    if (!race) ASSERT_EQ(theirs.bound(10s), true);

    ServerProcess hub(f.hub(main_address, installed / "velmora_central"));
    ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.output();
    Reaper database(launched_pid(hub.output()));
    const pid_t own =
        pid_in(hub.output(), "Marché lancé sur http://" + market + R"( \(PID: (\d+)\))");
    Reaper reaper(own);
    if (race) {
      EXPECT_EQ(theirs.bound(kStartTimeout), false) << "the port was the hub's before it was known";
      EXPECT_GT(own, 0) << hub.output();
      EXPECT_EQ(signature_count(http_get(market, "/api/market/catalog")), packages);
    } else {
      EXPECT_TRUE(
          in_order(hub.output(), {"WARN",
                                  "Impossible de réserver " + market +
                                      " pour le marché (Address already in use) : le marché "
                                      "reste indisponible",
                                  "Amberlode OK, démarrage de l'interface..."}));
      EXPECT_EQ(own, -1) << hub.output();
    }
    EXPECT_EQ(hub.output().find("Un marché répond déjà"), std::string::npos) << hub.output();
    // Whatever the page asks later goes through the closed gate; nothing has asked it so far.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(theirs.connections(), 0) << "the hub asked the other account's port";
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
  }
}

// The installed hub's market server ends while the hub runs: it is started again on the same
// port (one WARN line) and serves; one that cannot start again leaves the market unavailable.
TEST(HubStartup, TheInstalledHubsMarketIsStartedAgainWhenItEnds) {
  HubFolders f;
  const fs::path installed = f.root.path() / "usr" / "lib" / "velmora-central";
  const std::size_t packages = lay_out_package(installed);
  const std::string main_address = free_loopback_block();
  const std::string market = amberlode::testing::at_offset(main_address, 8);
  ServerProcess hub(f.hub(main_address, installed / "velmora_central"));
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.output();
  Reaper database(launched_pid(hub.output()));
  const pid_t first =
      pid_in(hub.output(), "Marché lancé sur http://" + market + R"( \(PID: (\d+)\))");
  ASSERT_GT(first, 0) << hub.output();
  Reaper first_reaper(first);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(hub.wait_for_output("Marché relancé (PID: ", kStartTimeout)) << hub.output();
  const pid_t second = pid_in(hub.output(), R"(Marché relancé \(PID: (\d+)\))");
  Reaper second_reaper(second);
  const std::string end_line =
      "Le marché (PID: " + std::to_string(first) + ") s'est arrêté (signal 9) : il redémarre";
  EXPECT_TRUE(in_order(hub.output(), {"WARN", end_line, "Marché relancé"}));
  EXPECT_EQ(hub.output().find(end_line), hub.output().rfind(end_line)) << "one line";
  EXPECT_EQ(parent_of(second), hub.pid());
  EXPECT_EQ(signature_count(http_get(market, "/api/market/catalog")), packages);

  // Its program gone (an upgrade half done), the next end leaves the market unavailable.
  fs::remove(installed / "market-server");
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(hub.wait_for_output("le marché reste indisponible", kStartTimeout)) << hub.output();
  EXPECT_TRUE(in_order(hub.output(),
                       {"Le marché (PID: " + std::to_string(second) + ") s'est arrêté", "WARN",
                        "Le marché ne répond pas sur http://" + market + " (" +
                            (installed / "market-server").string() +
                            " : No such file or directory) : le marché reste indisponible"}));
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
  EXPECT_TRUE(ended(second));
}

// Another program of this account holds the installed hub's database port at a later start:
// the hub takes another block, said in one INFO line, instead of stopping with a window whose
// advice cannot be followed from a menu.
TEST(HubStartup, AnInstalledHubLeavesItsBlockToAnotherProgramOfThisAccount) {
  HubFolders f;
  const fs::path installed = f.root.path() / "usr" / "lib" / "velmora-central";
  lay_out_package(installed);
  // The block it remembers, named here rather than picked (see free_block_with_market).
  const std::string kept = free_loopback_block();
  const fs::path record = f.local / "Velmora-ULV" / "amberlode-ports";
  fs::create_directories(record.parent_path());
  std::ofstream(record) << kept << "\n";
  platform::UniqueFd squatter = platform::test_support::listener_owned_by(::geteuid(), kept);
  ASSERT_TRUE(squatter.valid());

  ServerProcess hub(f.hub("", installed / "velmora_central"));  // the address unset
  ASSERT_TRUE(hub.wait_for_output(std::string(kUrlLine), kStartTimeout)) << hub.output();
  Reaper database(launched_pid(hub.output()));
  std::ifstream in(record);
  std::string moved;
  std::getline(in, moved);
  ASSERT_NE(moved, kept);
  const unsigned from = std::stoul(kept.substr(kept.rfind(':') + 1));
  const unsigned to = std::stoul(moved.substr(moved.rfind(':') + 1));
  const std::string line = "Les ports " + std::to_string(from) + "–" + std::to_string(from + 8) +
                           " sont pris par un autre programme : le service de base de données "
                           "prend désormais les ports " +
                           std::to_string(to) + "–" + std::to_string(to + 8);
  const std::string out = hub.output();
  EXPECT_TRUE(in_order(out, {"INFO", line, "Checking if Amberlode is running at " + moved,
                             "Amberlode a été lancé par Central"}));
  EXPECT_EQ(out.find(line), out.rfind(line)) << "one line";
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 0);
}

TEST(HubStartup, UnreadableProfileStoreStopsTheHubAndItsDatabaseService) {
  HubFolders f;
  fs::create_directories(f.cwd / "central.db");
  // Also a run without LOCALAPPDATA: the web view keeps its own folder and nothing is logged.
  std::optional<std::string> local;
  if (const char* v = std::getenv("LOCALAPPDATA")) local = v;
  ::unsetenv("LOCALAPPDATA");
  ServerOptions options = f.hub(free_loopback_block());
  options.env.erase(options.env.begin());  // LOCALAPPDATA
  ServerProcess hub(options);
  if (local) ::setenv("LOCALAPPDATA", local->c_str(), 1);
  EXPECT_EQ(hub.wait_exit(kStartTimeout), 1);
  const std::string err = hub.errors();
  EXPECT_NE(err.find("Impossible d'ouvrir la base auth: Central auth DB: Auth DB: "),
            std::string::npos)
      << err;
  const std::string out = hub.output();
  const pid_t child = launched_pid(out);
  ASSERT_GT(child, 0) << out;
  Reaper reaper(child);
  EXPECT_TRUE(in_order(out, {"Arrêt de Amberlode...", "Amberlode arrêté."}));
  EXPECT_TRUE(ended(child)) << "the database service outlived the hub";
  EXPECT_TRUE(fs::is_directory(f.cwd / "central.db"));
  EXPECT_TRUE(fs::is_empty(f.cwd / "central.db"));
  EXPECT_EQ(out.find("WebView2"), std::string::npos);
}

TEST(HubStartup, DesktopWindowClosesOnSigtermAndStopsTheDatabaseService) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  HubFolders f;
  ServerOptions options = f.hub(free_loopback_block(), "xvfb-run");
  options.args = {"-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", VELMORA_CENTRAL_PATH};
  options.env = {{"LOCALAPPDATA", f.local.string()}, {"VELMORA_UI", "desktop"}};
  ServerProcess xvfb(options);
  ASSERT_TRUE(xvfb.wait_for_output("Page loaded", kStartTimeout)) << xvfb.output() << xvfb.errors();
  const pid_t child = launched_pid(xvfb.output());
  ASSERT_GT(child, 0);
  Reaper reaper(child);
  const pid_t hub = parent_of(child);
  ASSERT_GT(hub, 0);

  ASSERT_EQ(::kill(hub, SIGTERM), 0);
  EXPECT_EQ(xvfb.wait_exit(kStartTimeout), 0);
  EXPECT_TRUE(
      in_order(xvfb.output(), {"Page loaded", "Arrêt de Amberlode...", "Amberlode arrêté."}));
  EXPECT_TRUE(ended(child));
  EXPECT_TRUE(fs::is_directory(f.local / "Velmora-ULV" / "webview2"));
}

}  // namespace
