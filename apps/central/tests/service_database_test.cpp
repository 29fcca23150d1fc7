// The database address a service is given (its companion operator's own port, or none) and the
// refusal of a database service that another account listens with: the rules, then launches of
// the real sample service through the service manager.
#include "service_manager/service_database.h"
#include "service_manager/service_manager.h"

#include "test_support.h"

#include <foreign_socket.h>
#include <platform/log.h>
#include <server_process.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace central::test {
namespace {

namespace service_database = service_manager::service_database;
namespace launcher = service_manager::launcher;
using amberlode::testing::at_offset;
using amberlode::testing::free_loopback_block;
using platform::test_support::kNobody;
using platform::test_support::listener_owned_by;

// Underscores become hyphens before the id is compared with the known operators, so
// "steward_of-the_hall" matches as well. Nothing else is adjusted: a capital letter or a trailing
// space makes the id unknown, and an unknown id gets no database.
TEST(ServiceDatabase, TheOperatorWhoseOwnDatabaseBearsTheServiceId) {
  struct Case {
    const char* service_id;
    std::optional<std::string> op;
  } cases[] = {
      {"skarrow", "skarrow"},
      {"quillfen", "quillfen"},
      {"steward_of_the_hall", "steward-of-the-hall"},
      {"steward-of-the-hall", "steward-of-the-hall"},
      {"steward_of-the_hall", "steward-of-the-hall"},
      // The hub's operator owns "central": never handed to a service.
      {"central", std::nullopt},
      {"velmora-central", std::nullopt},
      // Byte for byte otherwise.
      {"Skarrow", std::nullopt},
      {"skarrow ", std::nullopt},
      {"sample", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_database::operator_for(c.service_id), c.op) << "'" << c.service_id << "'";
  }
}

// The port is the main one plus a fixed offset for each operator: skarrow 1, dunmere 2, lumaro 3,
// plenvo 4, steward-of-the-hall 6, quillfen 7. So plenvo beside 6001 gets 6005, while quillfen
// beside 65530 would need 65537, past 65535, and gets nothing.
TEST(ServiceDatabase, TheAddressGivenBesideTheMainAddress) {
  struct Case {
    const char* service_id;
    const char* main;
    std::optional<std::string> given;
  } cases[] = {
      {"skarrow", "127.0.0.1:6001", "127.0.0.1:6002"},
      {"plenvo", "127.0.0.1:6001", "127.0.0.1:6005"},
      {"steward_of_the_hall", "127.0.0.1:50051", "127.0.0.1:50057"},
      {"quillfen", "127.0.0.1:50051", "127.0.0.1:50058"},
      // The own ports are on 127.0.0.1 whatever the main address.
      {"lumaro", "[::1]:7000", "127.0.0.1:7003"},
      {"dunmere", "10.1.2.3:7000", "127.0.0.1:7002"},
      {"sample", "127.0.0.1:6001", std::nullopt},
      {"central", "127.0.0.1:6001", std::nullopt},
      // Past the last port, or no numeric main address: nothing to give.
      {"quillfen", "127.0.0.1:65530", std::nullopt},
      {"skarrow", "localhost:6001", std::nullopt},
      {"skarrow", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service_id) + " beside '" + c.main + "'");
    auto port = service_database::companion_port(c.service_id, c.main);
    // Only the port is taken from companion_port; the host is added here so that the table can
    // show whole addresses.
    EXPECT_EQ(port ? std::optional("127.0.0.1:" + std::to_string(port->port)) : std::nullopt,
              c.given);
  }
}

// The same port is tried in three states: free, held by this account, then held by another.
// check_own judges one address, and address_for must come to the same verdict when it derives that
// address from the service id.
TEST(ServiceDatabase, AListenerOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  const std::string main = free_loopback_block();
  // 4 is plenvo's offset from the main port, so this is the address that address_for works out
  // below.
  const std::string plenvo = at_offset(main, 4);
  // Nothing listens: nothing to refuse.
  EXPECT_TRUE(service_database::check_own(plenvo).ok());
  platform::UniqueFd own = listener_owned_by(::geteuid(), plenvo);
  // Stays open through the whole test, to show at the end that a refusal for plenvo's port does
  // not spread to its neighbour.
  platform::UniqueFd lumaro = listener_owned_by(::geteuid(), at_offset(main, 3));
  ASSERT_TRUE(own.valid() && lumaro.valid());
  ScopedTrust trust{main};
  EXPECT_TRUE(service_database::check_own(plenvo).ok());
  EXPECT_EQ(service_database::address_for("plenvo", main).value().address, plenvo);

  // The port has to be free before the other account's listener can take it.
  own.reset();
  platform::UniqueFd other = listener_owned_by(kNobody, plenvo);
  ASSERT_TRUE(other.valid());
  const std::string refusal =
      "Le service de base de données à " + plenvo + " appartient à un autre compte";
  EXPECT_EQ(service_database::check_own(plenvo).error(), refusal);
  // The refusal comes through address_for word for word, so the person sees which address is
  // concerned.
  EXPECT_EQ(service_database::address_for("plenvo", main).error(), refusal);
  // Another operator's port is not concerned.
  EXPECT_EQ(service_database::address_for("lumaro", main).value().address, at_offset(main, 3));
}

// Follows the address from this process's environment, through the service manager, to the
// environment the sample service reports, then checks that a refused address stops the launch
// altogether.
TEST(ServiceDatabase, ALaunchGivesTheOwnPortOrRefusesAnotherAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  LocalAppData local;
  const std::string main = free_loopback_block();
  // The manager takes the main address from this variable. The service finds its own port under
  // the same name, never the main one.
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", main);
  // This process's listeners stand in for the database service's own ports.
  platform::UniqueFd plenvo_port = listener_owned_by(::geteuid(), at_offset(main, 4));
  platform::UniqueFd steward_port = listener_owned_by(::geteuid(), at_offset(main, 6));
  ASSERT_TRUE(plenvo_port.valid() && steward_port.valid());
  ScopedTrust trust{main};
  service_manager::ServiceManager manager;
  for (const char* id : {"plenvo", "steward_of_the_hall"}) {
    ASSERT_TRUE(manager.install_package(sample_package(id)).ok()) << id;
  }
  // The same offsets as the listeners opened above; each service must be given its own and not the
  // other's.
  struct Case {
    const char* id;
    unsigned offset;
  } cases[] = {{"plenvo", 4}, {"steward_of_the_hall", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path seen = local.services() / c.id / "data" / "environment.txt";
    ASSERT_TRUE(manager.launch_service(c.id, "p").ok());
    // The service writes this file itself after starting, so it may not be there when
    // launch_service returns.
    ASSERT_TRUE(wait_for_file(seen));
    // The newline closes the match: without it, an expected port 6005 would also be found in
    // 60051.
    EXPECT_NE(read_file(seen).find("AMBERLODE_LISTEN_ADDR=" + at_offset(main, c.offset) + "\n"),
              std::string::npos)
        << read_file(seen);
    // plenvo must be stopped here, or the check after the refused launch would find this first
    // instance still running.
    ASSERT_TRUE(launcher::stop(manager.launcher(), c.id).ok());
  }

  // Another account listens on plenvo's port: nothing is started.
  plenvo_port.reset();
  platform::UniqueFd other = listener_owned_by(kNobody, at_offset(main, 4));
  ASSERT_TRUE(other.valid());
  // Begins after the two good launches, so that only lines of the refused one are searched.
  platform::log::Capture capture;
  auto refused = manager.launch_service("plenvo", "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Le service de base de données à " + at_offset(main, 4) +
                                 " appartient à un autre compte");
  // Not running now is not enough, as a service could have started and already ended; the log is
  // therefore searched for a launch message too.
  EXPECT_FALSE(launcher::is_running(manager.launcher(), "plenvo"));
  for (const auto& l : capture.lines()) {
    EXPECT_EQ(l.message.find("lancé (PID"), std::string::npos) << l.message;
  }
}

}  // namespace
}  // namespace central::test
