#include "startup/port_block.h"

#include "service_manager/file_io.h"
#include "service_manager/user_folder.h"

#include <platform/log.h>
#include <platform/private_files.h>
#include <platform/tcp_owner.h>
#include <platform/tcp_probe.h>
#include <platform/unicode.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace central::port_block {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kBlocks = (kEndPort - kFirstPort) / kBlockSize;

std::string address_of(unsigned first) { return fmt::format("127.0.0.1:{}", first); }

// The first port of a block: a 127.0.0.1 address whose whole block fits.
std::optional<unsigned> block_start(std::string_view text) {
  auto address = platform::net::parse_socket_address(text);
  if (!address || address->storage.ss_family != AF_INET) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address->storage);
  const unsigned port = ntohs(in->sin_port);
  if (ntohl(in->sin_addr.s_addr) != INADDR_LOOPBACK || port == 0 || port + kBlockSize - 1 > 65535) {
    return std::nullopt;
  }
  return port;
}

std::optional<unsigned> remembered_block(const fs::path& file) {
  auto text = service_manager::detail::read_text_file(file);
  if (!text) return std::nullopt;
  return block_start(platform::unicode::trim(*text));
}

// Who holds sockets on each port of [kFirstPort, kEndPort) now. Sockets no process holds any
// more (closing, or in TIME_WAIT) do not keep a listener from binding and are left out.
struct PortUse {
  std::vector<bool> used;        // by anyone
  std::vector<bool> by_another;  // by another account than `uid`
};

PortUse port_use(uid_t uid) {
  PortUse use{std::vector<bool>(65536), std::vector<bool>(65536)};
  platform::net::for_each_tcp_socket([&](const platform::net::TcpSocketRow& row) {
    if (row.inode == 0) return true;
    const std::uint16_t port = platform::net::port_of(row.local);
    use.used[port] = true;
    if (row.uid != uid) use.by_another[port] = true;
    return true;
  });
  return use;
}

bool any_in_block(const std::vector<bool>& ports, unsigned first) {
  for (unsigned p = first; p < first + kBlockSize; ++p) {
    if (ports[p]) return true;
  }
  return false;
}

}  // namespace

platform::Result<std::string, std::string> choose(const fs::path& folder, uid_t uid) {
  const fs::path file = folder / kFileName;
  const std::optional<unsigned> kept = remembered_block(file);
  const PortUse use = port_use(uid);
  // Nothing of this hub's own can hold them yet: its database service and market end with it,
  // and one hub runs at a time. Whatever holds one is another account's or another program of
  // this one, which a menu's start could not be told to avoid.
  if (kept && !any_in_block(use.used, *kept)) {
    // A record loosened since it was written is tightened again.
    (void)platform::private_files::make_file(file, platform::private_files::IfMissing::Leave);
    return address_of(*kept);
  }

  std::optional<unsigned> picked;
  for (unsigned i = 0; i < kBlocks && !picked; ++i) {
    const unsigned first = kFirstPort + ((uid % kBlocks + i) % kBlocks) * kBlockSize;
    if (!any_in_block(use.used, first)) picked = first;
  }
  if (!picked) {
    return platform::err(fmt::format(
        "Aucun bloc de {} ports libres entre {} et {} pour le service de base de données",
        kBlockSize, kFirstPort, kEndPort - 1));
  }
  if (auto ec = platform::private_files::make_dir(folder)) {
    return platform::err(fmt::format("Impossible de créer {} : {}", folder.string(), ec.message()));
  }
  const std::string address = address_of(*picked);
  if (auto written =
          service_manager::detail::replace_file(file, address + "\n", 0600, /*durable=*/true);
      !written) {
    return platform::err(
        fmt::format("Impossible d'écrire {} : {}", file.string(), written.error()));
  }
  if (kept) {
    platform::log::info(kLogTarget,
                        "Les ports {}–{} sont pris par un autre {} : le service de base de "
                        "données prend désormais les ports {}–{}",
                        *kept, *kept + kBlockSize - 1,
                        any_in_block(use.by_another, *kept) ? "compte" : "programme", *picked,
                        *picked + kBlockSize - 1);
  } else {
    platform::log::info(kLogTarget, "Ports du service de base de données : {}–{} (retenus dans {})",
                        *picked, *picked + kBlockSize - 1, file.string());
  }
  return address;
}

std::optional<std::string> market_address(std::string_view main_address) {
  const std::optional<unsigned> first = block_start(main_address);
  if (!first) return std::nullopt;
  return address_of(*first + kMarketOffset);
}

platform::Result<void, std::string> use_own_block() {
  if (std::getenv("AMBERLODE_LISTEN_ADDR") != nullptr) return {};
  const std::optional<fs::path> folder = service_manager::user_folder::path();
  if (!folder) return {};
  if (auto ec = service_manager::user_folder::create_dirs(*folder)) {
    return platform::err(
        fmt::format("Impossible de créer {} : {}", folder->string(), ec.message()));
  }
  auto chosen = choose(*folder, ::geteuid());
  if (!chosen) return platform::err(std::move(chosen).error());
  // Read from here on by the database service's launcher and by every service launch.
  ::setenv("AMBERLODE_LISTEN_ADDR", chosen->c_str(), 1);
  return {};
}

}  // namespace central::port_block
