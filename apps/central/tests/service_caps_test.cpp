// What all services together may take of the account's kernel counts: five sample services each
// taking all the inotify instances and SysV shared memory they can, launched by one service
// manager, leave the person's programs their share, and none holds SysV segments past what its
// /dev/shm may hold.
#include "service_manager/confinement.h"
#include "service_manager/service_manager.h"
#include "service_manager/services_namespace.h"
#include "service_processes.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace confinement = service_manager::confinement;
namespace launcher = service_manager::launcher;

// hoard.txt as "name" -> its words after the name.
std::map<std::string, std::vector<std::string>> hoard_of(const fs::path& data) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(read_file(data / "hoard.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    for (std::string word; words >> word;) out[name].push_back(word);
  }
  return out;
}

TEST(ServiceCapsTest, FiveServicesTakingAllTheyCanLeaveThePersonItsShare) {
  LocalAppData local;
  const std::vector<std::string> ids = {"un", "deux", "trois", "quatre", "cinq"};
  std::vector<std::unique_ptr<ServiceLeftovers>> leftovers;
  for (const std::string& id : ids) {
    ASSERT_TRUE(ServiceManager().install_package(sample_package(id)).ok());
    write_file(local.services() / id / "data" / "lifetime.conf", "hoard");
    leftovers.push_back(std::make_unique<ServiceLeftovers>(local.services() / id / "data"));
  }
  ServiceManager manager;
  for (const std::string& id : ids) {
    auto launched = manager.launch_service(id, "");
    ASSERT_TRUE(launched.ok()) << launched.error();
    // One after the other: each takes what the ones before it left.
    ASSERT_TRUE(wait_for_file(local.services() / id / "data" / "environment.txt")) << id;
  }

  // A program of the account: this test.
  const int own = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(own, 0) << std::strerror(errno);
  if (own >= 0) ::close(own);

  long services_instances = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto hoard = hoard_of(local.services() / id / "data");
    ASSERT_EQ(hoard["inotify"].size(), 2u);
    const long instances = std::stol(hoard["inotify"][0]);
    EXPECT_LE(instances, confinement::kMaxInotifyInstances);
    services_instances += instances;
    ASSERT_EQ(hoard["shm_bytes"].size(), 2u);
    EXPECT_EQ(std::stoull(hoard["shm_bytes"][0]), confinement::kMaxSharedMemoryBytes);
    EXPECT_EQ(hoard["shm_bytes"][1], "ENOSPC");
    EXPECT_EQ(hoard["big_segment"], std::vector<std::string>{"EINVAL"});
    ASSERT_EQ(hoard["raise_shmmax"].size(), 1u);
    EXPECT_NE(hoard["raise_shmmax"][0], "ok");
  }
  // Half of the account's, whatever the others of the account hold.
  EXPECT_LE(services_instances,
            service_manager::services_namespace::for_services().inotify_instances);
  EXPECT_GT(services_instances, 0);

  for (const std::string& id : ids) {
    ASSERT_TRUE(launcher::stop(manager.launcher(), id).ok());
  }
}

}  // namespace
}  // namespace central::test
