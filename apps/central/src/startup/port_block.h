// The installed hub's own database ports. Accounts on one machine must not share a database
// service, so an installed hub whose AMBERLODE_LISTEN_ADDR is unset does not take the shared
// default: it keeps a block of kBlockSize consecutive loopback ports (the main port, the
// companion operators' ports after it and its own market's port last), picked free at its first
// start and remembered in its per-user folder, and picks another when a later start finds
// another account, or another program of this one, holding one of its ports.
// Reads the kernel's socket tables and the per-user folder (blocking). `use_own_block` sets the
// process's environment: call it on the main thread before any other thread starts.
#pragma once

#include <platform/result.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace central::port_block {

inline constexpr const char* kLogTarget = "velmora_central::port_block";
// The main port, the seven companion operators' ports after it, and the market's.
inline constexpr unsigned kBlockSize = 9;
// The installed hub's own market listens this far above the main port.
inline constexpr unsigned kMarketOffset = 8;
// Blocks are picked below the kernel's usual range of ports for outgoing connections
// (32768–60999), where no client socket lands on them by chance.
inline constexpr std::uint16_t kFirstPort = 20000;
inline constexpr std::uint16_t kEndPort = 32768;
// Holds the block's main address, "127.0.0.1:<port>", in the per-user folder (0600).
inline constexpr const char* kFileName = "amberlode-ports";

// The main address of the block the account `uid` uses: the one remembered in `folder`, while
// nothing holds any of its ports; else the first free block from a place that depends
// on `uid` (so accounts seldom meet), remembered in `folder` (made 0700 when missing, the file
// 0600). One INFO line when a block is picked, saying why. Errors (French): no free block, or
// the choice cannot be written.
platform::Result<std::string, std::string> choose(const std::filesystem::path& folder, uid_t uid);

// "127.0.0.1:<port + kMarketOffset>" for a main address "127.0.0.1:<port>"; nothing for any
// other address or when that port would lie past 65535.
std::optional<std::string> market_address(std::string_view main_address);

// For an installed hub: when AMBERLODE_LISTEN_ADDR is unset and the per-user folder is known,
// sets AMBERLODE_LISTEN_ADDR to choose(<per-user folder>, this process's uid) for every part of
// the hub that reads it. Errors are those of choose.
platform::Result<void, std::string> use_own_block();

}  // namespace central::port_block
