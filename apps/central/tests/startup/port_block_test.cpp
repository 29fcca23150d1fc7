// The installed hub's block of database ports: picked free at the first start and remembered
// (0600), kept while its ports are free, moved with one INFO line when another account or
// another program of this one holds one of them; its last port is the market's.
#include "startup/port_block.h"

#include "test_support.h"

#include <amberlode/operator_ports.h>
#include <foreign_socket.h>
#include <platform/log.h>
#include <scoped_umask.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace central::test {
namespace {

using platform::test_support::kNobody;
using platform::test_support::listener_owned_by;
using platform::test_support::mode_of;

unsigned port_of(const std::string& address) {
  return static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1)));
}

std::string at(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

// The accounts the tests choose for: made up, so that their blocks lie apart from the one the
// hub's own start-up tests pick for the account running them. Their sockets are made as root.
constexpr uid_t kAccount = 4242;
constexpr uid_t kOtherAccount = 1000;

std::vector<std::string> info_lines(const platform::log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& l : capture.lines()) {
    if (l.target == port_block::kLogTarget && l.level == platform::log::Level::Info) {
      lines.push_back(l.message);
    }
  }
  return lines;
}

TEST(PortBlock, PickedRememberedKeptAndMovedAwayFromAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  platform::test_support::ScopedUmask umask(0000);
  TempDir root;
  const fs::path folder = root.path() / "Velmora-ULV";
  const fs::path file = folder / port_block::kFileName;
  const uid_t uid = kAccount;

  // First start: a free block in the range, remembered owner-only.
  std::string first;
  {
    platform::log::Capture capture;
    auto chosen = port_block::choose(folder, uid);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    first = *chosen;
    const unsigned p = port_of(first);
    EXPECT_EQ(first, at(p));
    EXPECT_GE(p, port_block::kFirstPort);
    EXPECT_LE(p + port_block::kBlockSize, port_block::kEndPort);
    EXPECT_EQ((p - port_block::kFirstPort) % port_block::kBlockSize, 0u);
    EXPECT_EQ(read_file(file), first + "\n");
    EXPECT_EQ(mode_of(file.c_str()), 0600u);
    EXPECT_EQ(mode_of(folder.c_str()), 0700u);
    EXPECT_EQ(
        info_lines(capture),
        std::vector<std::string>{"Ports du service de base de données : " + std::to_string(p) +
                                 "–" + std::to_string(p + port_block::kBlockSize - 1) +
                                 " (retenus dans " + file.string() + ")"});
  }

  // Later starts keep it while nothing holds its ports.
  {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    platform::log::Capture capture;
    EXPECT_EQ(port_block::choose(folder, uid).value(), first);
    EXPECT_TRUE(info_lines(capture).empty());
    EXPECT_EQ(mode_of(file.c_str()), 0600u) << "a loosened record is tightened";
  }

  // Another account, or another program of this one, holds one of its ports: another block,
  // said once, remembered. (Nothing of the hub's own outlives it to hold them.)
  struct Holder {
    const char* who;
    uid_t uid;
    unsigned offset;
  };
  std::string moved = first;
  for (const Holder& h : {Holder{"compte", kNobody, 5}, Holder{"programme", uid, 0},
                          Holder{"programme", uid, port_block::kMarketOffset}}) {
    SCOPED_TRACE(std::string(h.who) + " on +" + std::to_string(h.offset));
    const unsigned from = port_of(moved);
    platform::UniqueFd held = listener_owned_by(h.uid, at(from + h.offset));
    ASSERT_TRUE(held.valid());
    platform::log::Capture capture;
    moved = port_block::choose(folder, uid).value();
    const unsigned q = port_of(moved);
    EXPECT_TRUE(q + port_block::kBlockSize <= from || q >= from + port_block::kBlockSize) << moved;
    EXPECT_EQ(read_file(file), moved + "\n");
    EXPECT_EQ(info_lines(capture),
              std::vector<std::string>{
                  "Les ports " + std::to_string(from) + "–" +
                  std::to_string(from + port_block::kBlockSize - 1) + " sont pris par un autre " +
                  h.who + " : le service de base de données prend désormais les ports " +
                  std::to_string(q) + "–" + std::to_string(q + port_block::kBlockSize - 1)});
  }
  platform::log::Capture capture;
  EXPECT_EQ(port_block::choose(folder, uid).value(), moved);
  EXPECT_TRUE(info_lines(capture).empty());
}

TEST(PortBlock, AFirstPickSkipsABlockInUseAndReplacesAnUnusableRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  TempDir root;
  const fs::path folder = root.path() / "Velmora-ULV";
  const uid_t uid = kOtherAccount;
  // Where this account's search starts, found with a first pick in another folder.
  TempDir probe;
  const unsigned start = port_of(port_block::choose(probe.path(), uid).value());
  // One socket of this very account on the block's last port (its market's) is enough to skip it.
  platform::UniqueFd busy = listener_owned_by(uid, at(start + port_block::kMarketOffset));
  ASSERT_TRUE(busy.valid());
  EXPECT_NE(port_of(port_block::choose(folder, uid).value()), start);

  // Records that name no usable block are replaced by a fresh pick.
  for (const char* record : {"", "junk", "127.0.0.1:65530", "10.0.0.1:20000", "127.0.0.1:0"}) {
    SCOPED_TRACE(record);
    fs::create_directories(folder);
    write_file(folder / port_block::kFileName, record);
    const std::string chosen = port_block::choose(folder, uid).value();
    EXPECT_EQ(read_file(folder / port_block::kFileName), chosen + "\n");
    EXPECT_GE(port_of(chosen), port_block::kFirstPort);
  }
}

}  // namespace
TEST(PortBlock, TheMarketTakesTheBlocksLastPort) {
  struct Case {
    const char* main;
    std::optional<std::string> market;
  };
  for (const Case& c :
       {Case{"127.0.0.1:20000", "127.0.0.1:20008"}, Case{"127.0.0.1:65527", "127.0.0.1:65535"},
        Case{"127.0.0.1:65528", std::nullopt}, Case{"10.0.0.1:20000", std::nullopt},
        Case{"[::1]:20000", std::nullopt}, Case{"junk", std::nullopt}}) {
    EXPECT_EQ(port_block::market_address(c.main), c.market) << c.main;
  }
  // Past every companion operator's port, and still within the block.
  EXPECT_EQ(amberlode::operator_ports(20000).back().port, 20000 + port_block::kMarketOffset - 1);
  EXPECT_EQ(port_block::kMarketOffset, port_block::kBlockSize - 1);
}

}  // namespace central::test
