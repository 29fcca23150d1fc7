// Confined launch benchmark: installs tools/sample-service into a temporary LOCALAPPDATA, then
// launches and stops it through the real launcher, alternating a confined launch (the Landlock
// ruleset built in the parent and applied in the child) and one on the path of a kernel without
// Landlock. Only the launch call is timed. Prints the median of each, their difference (the
// confinement's added cost) and ratio.
#include "service_manager/launcher.h"
#include "service_manager/service_manager.h"

#include <bench_stats.h>
#include <platform/landlock.h>
#include <zip_writer.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace launcher = central::service_manager::launcher;

namespace {

constexpr int kRuns = 50;

std::string sample_package() {
  namespace zip = platform::zip::test_support;
  zip::ZipWriter writer;
  writer.add("service.manifest.json",
             R"({"id": "bench", "name": "Bench", "description": "d", "icon": "B", )"
             R"("version": "1.0.0", "service_type": "interne_ulv", "source": "officiel", )"
             R"("developer": "Velmora", "min_central_version": "0.1.0", )"
             R"("binary_name": "sample-service"})");
  std::ifstream in(SAMPLE_SERVICE_PATH, std::ios::binary);
  zip::EntryOptions binary;
  binary.unix_mode = 0100644;
  writer.add("bin/sample-service", std::string(std::istreambuf_iterator<char>(in), {}), binary);
  return writer.finish();
}

double launch_once(central::service_manager::ServiceManager& manager,
                   const velmora::InstalledService& service,
                   const launcher::LaunchOptions& options) {
  auto start = Clock::now();
  auto launched = launcher::launch(manager.launcher(), service, "bench", options);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!launched) {
    std::fprintf(stderr, "launch failed: %s\n", launched.error().c_str());
    std::exit(1);
  }
  (void)launcher::stop(manager.launcher(), "bench");
  return us;
}

}  // namespace

int main() {
  auto abi = platform::landlock::abi_version();
  if (!abi) {
    std::printf("no Landlock on this kernel (%s): nothing to compare\n",
                abi.error().display().c_str());
    return 0;
  }
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  ::setenv("LOCALAPPDATA", root.c_str(), 1);
  {
    central::service_manager::ServiceManager manager;
    if (auto installed = manager.install_package(sample_package()); !installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
      return 1;
    }
    const velmora::InstalledService service = manager.installed_services().front();
    launcher::LaunchOptions unconfined;
    unconfined.without_landlock = "bench";
    std::vector<double> confined_us, unconfined_us;
    for (int i = 0; i < kRuns; ++i) {
      confined_us.push_back(launch_once(manager, service, {}));
      unconfined_us.push_back(launch_once(manager, service, unconfined));
    }
    const double c = bench::median(confined_us);
    const double u = bench::median(unconfined_us);
    std::printf("Landlock ABI %d; median of %d launches of the sample service (launch call only)\n",
                *abi, kRuns);
    std::printf("  unconfined  %8.1f us\n", u);
    std::printf("  confined    %8.1f us  (+%.1f us, x%.2f)\n", c, c - u, c / u);
  }
  fs::remove_all(root);
  return 0;
}
