// Database-service trust benchmark: what the hub's identity check of its database service costs,
// against the real amberlode-server started here on a free loopback block. At start-up: the check
// of a service the hub started (its listener's inode among the child's descriptors), of one found
// running (the holder sought through every process of this account, then judged), and of the
// companion ports. At each launch: one operator's grant (its port's listener held by the trusted
// process). A TCP connect probe of the same address runs in the same rounds as the yardstick.
// Prints the median of each in microseconds and its ratio to the probe.
#include "service_manager/database_trust.h"
#include "service_manager/run_record.h"

#include <bench_stats.h>
#include <platform/process.h>
#include <platform/tcp_probe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace trust = central::service_manager::database_trust;

namespace {

constexpr int kRounds = 200;
constexpr unsigned kBlock = 8;

// The first port of a block of kBlock loopback ports that are free now.
unsigned free_block() {
  for (unsigned base = 41000; base < 60000; base += kBlock) {
    bool free = true;
    for (unsigned p = base; p < base + kBlock && free; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(p));
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (free) return base;
  }
  return 0;
}

double time_us(const std::function<bool()>& step) {
  const auto start = Clock::now();
  if (!step()) {
    std::fprintf(stderr, "a check failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const unsigned base = free_block();
  const std::string main_address = "127.0.0.1:" + std::to_string(base);
  platform::process::SpawnOptions options;
  options.program = AMBERLODE_SERVER_PATH;
  options.env = {{"AMBERLODE_LISTEN_ADDR", main_address},
                 {"AMBERLODE_DATA_DIR", (root / "data").string()}};
  auto server = platform::process::spawn(options);
  if (!server) return 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The last companion port is bound last: all of them listen once it does.
  while (!platform::net::can_connect("127.0.0.1:" + std::to_string(base + 7),
                                     std::chrono::milliseconds(200))) {
    if (Clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = server->pid();
  const trust::Expected expected{AMBERLODE_SERVER_PATH, {}};
  const trust::Holder holder = central::service_manager::run_record::of_process(pid).value();
  trust::Trust::instance().trust(holder, main_address);

  enum { kProbe, kStarted, kRunning, kPorts, kGrant, kSteps };
  const char* names[kSteps] = {"TCP connect probe (yardstick)", "start: check of the started child",
                               "start: check of one already running",
                               "start: the 6 companion ports", "launch: one operator's grant"};
  const std::function<bool()> steps[kSteps] = {
      [&] { return platform::net::can_connect(main_address, std::chrono::milliseconds(500)); },
      [&] { return trust::check_started(pid, main_address).ok(); },
      [&] { return trust::check_running(main_address, expected).ok(); },
      [&] { return trust::foreign_ports(holder, main_address).empty(); },
      [&] {
        auto grant = trust::Trust::instance().grant("plenvo", base + 4);
        return grant.ok() && grant->address.has_value();
      },
  };
  std::vector<double> runs[kSteps];
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSteps; ++i) {
      const int s = (round + i) % kSteps;
      runs[s].push_back(time_us(steps[s]));
    }
  }
  std::printf("median of %d rounds against amberlode-server (PID %d) at %s\n", kRounds, pid,
              main_address.c_str());
  const double probe = bench::median(runs[kProbe]);
  for (int s = 0; s < kSteps; ++s) {
    const double m = bench::median(runs[s]);
    std::printf("  %-38s %9.1f us  (x%.1f of the probe)\n", names[s], m, m / probe);
  }
  std::printf("  goal: each check < 5000 us\n");
  server->kill();
  fs::remove_all(root);
  return 0;
}
