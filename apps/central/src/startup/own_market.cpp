#include "startup/own_market.h"

#include "startup/port_block.h"

#include <platform/log.h>
#include <platform/tcp_probe.h>

#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

namespace central::own_market {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Market::stop() {
  if (!child_.valid()) return;
  child_.kill();
  child_ = platform::process::Child();
  platform::log::info(kLogTarget, "Marché arrêté.");
}

platform::Result<Market, std::string> start(bool installed, const char* origin_url,
                                            const fs::path& hub_dir,
                                            std::string_view database_address) {
  if (!installed || origin_url != nullptr) return Market();
  const std::optional<std::string> address = port_block::market_address(database_address);
  if (!address) {
    return platform::err(fmt::format("Aucun port pour le marché à côté de {}", database_address));
  }
  const std::string url = "http://" + *address;
  // Read from here on by the market screens and the installer.
  ::setenv("VELMORA_ORIGIN_URL", url.c_str(), 1);
  if (platform::net::can_connect(*address, 500ms)) {
    platform::log::info(kLogTarget, "Un marché répond déjà sur {}", url);
    return Market();
  }

  const fs::path packages = hub_dir / kPackagesDir;
  platform::process::SpawnOptions options;
  options.program = hub_dir / kProgram;
  options.args = {"--listen",        *address,       "--packages",
                  packages.string(), "--signatures", (packages / kSignaturesFile).string()};
  // As the database service: never outliving the hub (spawned from the main thread, which lives
  // as long as the process), and out of reach of the terminal's Ctrl-C, which the hub handles.
  options.parent_death_signal = SIGKILL;
  options.own_process_group = true;
  auto child = platform::process::spawn(options);
  if (!child) {
    return platform::err(fmt::format("Impossible de lancer le marché {} : {}",
                                     options.program.string(), child.error().message));
  }
  Market market(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!platform::net::can_connect(*address, 500ms)) {
    if (!market.alive() || std::chrono::steady_clock::now() >= deadline) {
      return platform::err(fmt::format("Le marché ne répond pas sur {}", url));
    }
    std::this_thread::sleep_for(100ms);
  }
  platform::log::info(kLogTarget, "Marché lancé sur {} (PID: {}).", url, market.pid());
  return market;
}

}  // namespace central::own_market
