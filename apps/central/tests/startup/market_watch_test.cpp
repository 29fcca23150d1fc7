// The installed hub's own market while the hub runs, against the real market-server in a folder
// laid out as the package's: started on the socket the hub bound, started again (one WARN line)
// when it ends, at most kMaxRestarts times in the window, the gate closed meanwhile with words a
// person can act on; a server that cannot start again leaves the gate closed with the reason.
// The socket stays the hub's throughout.
#include "startup/market_watch.h"

#include "test_support.h"

#include <platform/log.h>
#include <platform/tcp_probe.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace central::test {
namespace {

namespace own_market = central::own_market;
using namespace std::chrono_literals;

// A listening socket on a port the kernel picks, as the hub reserves it.
own_market::Reservation reserve_any_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  EXPECT_EQ(::listen(fd.get(), SOMAXCONN), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  return {std::move(fd), address, "http://" + address};
}

// The package's layout: the server and its packages beside the hub.
struct HubDir {
  TempDir root;
  fs::path dir = root.path() / "velmora-central";
  HubDir() {
    fs::create_directories(dir);
    fs::create_symlink(MARKET_SERVER_PATH, dir / own_market::kProgram);
    fs::create_directory_symlink(MARKET_DEMO_DIR, dir / own_market::kPackagesDir);
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> lines(const platform::log::Capture& capture, platform::log::Level level) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    if (l.target == own_market::kLogTarget && l.level == level) out.push_back(l.message);
  }
  return out;
}

// A second socket cannot take the address while the watch holds it.
bool port_held(const std::string& address) {
  auto where = platform::net::parse_socket_address(address);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where->storage), where->length) != 0;
}

constexpr std::string_view kCannotStart =
    ". Quittez Velmora Central et relancez-le ; si cela se répète, réinstallez le paquet : sudo "
    "apt install --reinstall velmora-central";

TEST(MarketWatch, StartsTheServerAgainAndSaysWhenItCannot) {
  HubDir hub;
  auto gate = std::make_shared<market_client::Gate>();
  platform::log::Capture capture;
  own_market::MarketWatch watch(hub.dir, gate);
  own_market::Reservation market = reserve_any_port();
  const std::string address = market.address;
  const std::string url = market.url;
  watch.start(std::move(market));
  const pid_t first = watch.pid();
  ASSERT_GT(first, 0) << ::testing::PrintToString(lines(capture, platform::log::Level::Warn));
  EXPECT_EQ(lines(capture, platform::log::Level::Info),
            std::vector<std::string>{"Marché lancé sur " + url + " (PID: " + std::to_string(first) +
                                     ")."});
  EXPECT_EQ(gate->closed_text(), "");

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return watch.pid() > 0 && watch.pid() != first; }));
  const pid_t second = watch.pid();
  EXPECT_EQ(lines(capture, platform::log::Level::Warn),
            std::vector<std::string>{"Le marché (PID: " + std::to_string(first) +
                                     ") s'est arrêté (signal 9) : il redémarre"});
  EXPECT_EQ(lines(capture, platform::log::Level::Info).back(),
            "Marché relancé (PID: " + std::to_string(second) + ").");
  EXPECT_EQ(gate->closed_text(), "");
  EXPECT_TRUE(port_held(address)) << "the address is the hub's all along";

  // The package's server is gone (an upgrade half done, say): it cannot start again.
  fs::remove(hub.dir / own_market::kProgram);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !gate->closed_text().empty(); }));
  EXPECT_EQ(watch.pid(), -1);
  const std::string why =
      (hub.dir / own_market::kProgram).string() + " : No such file or directory";
  EXPECT_EQ(gate->closed_text(), "le marché de Velmora Central ne démarre pas (" + why + ")" +
                                     std::string(kCannotStart));
  EXPECT_EQ(lines(capture, platform::log::Level::Warn).back(),
            "Le marché ne répond pas sur " + url + " (" + why + ") : le marché reste indisponible");
  EXPECT_TRUE(port_held(address)) << "nothing else may answer there meanwhile";
}

TEST(MarketWatch, AfterTooManyEndsItWaitsWithTheGateSayingSo) {
  HubDir hub;
  auto gate = std::make_shared<market_client::Gate>();
  platform::log::Capture capture;
  constexpr auto kWindow = 3s;
  own_market::MarketWatch watch(hub.dir, gate, kWindow);
  watch.start(reserve_any_port());
  pid_t pid = watch.pid();
  ASSERT_GT(pid, 0);
  const auto first_restart = std::chrono::steady_clock::now();
  for (int i = 0; i < own_market::kMaxRestarts; ++i) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return watch.pid() > 0 && watch.pid() != pid; }));
    pid = watch.pid();
  }
  ASSERT_LT(std::chrono::steady_clock::now() - first_restart, kWindow) << "a loaded machine";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !gate->closed_text().empty(); }));
  const std::string closed = gate->closed_text();
  EXPECT_TRUE(
      closed.starts_with("le marché de Velmora Central s'est arrêté plusieurs fois de "
                         "suite. Il redémarre dans "))
      << closed;
  EXPECT_TRUE(closed.ends_with(" s au plus : cliquez alors sur « Réessayer »."));
  EXPECT_EQ(watch.pid(), -1) << "no fourth start within the window";
  // Once the window has passed, it starts again and the gate opens.
  ASSERT_TRUE(eventually([&] { return watch.pid() > 0; }));
  EXPECT_EQ(gate->closed_text(), "");
  EXPECT_EQ(lines(capture, platform::log::Level::Warn).size(),
            static_cast<std::size_t>(own_market::kMaxRestarts + 1))
      << "one WARN line per end";
}

}  // namespace
}  // namespace central::test
