// An uninstall through the real service manager that finishes whatever the service left in its
// folders (chains of folders far deeper than the descriptors a desktop gives a program), or that
// leaves nothing listed or launchable when it cannot; and the next start finishing a removal left
// half done.
#include "service_manager/folder_removal.h"
#include "service_manager/service_manager.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace folder_removal = service_manager::folder_removal;
namespace registry = service_manager::registry;

// A desktop session's usual soft limit on descriptors, for the scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A chain of `depth` folders named "d" below `root`, made one level at a time from the folder
// above (its path far longer than PATH_MAX), with a file at the bottom.
void make_chain(const fs::path& root, int depth) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

bool listed_in_registry_file(const LocalAppData& local, const std::string& id) {
  return read_file(local.services() / "registry.json").find("\"" + id + "\"") != std::string::npos;
}

bool pending_is_empty(const LocalAppData& local) {
  const fs::path pending = folder_removal::pending_dir(local.services());
  return !fs::exists(pending) || fs::is_empty(pending);
}

TEST(UninstallTest, ChainsOfFoldersThousandsDeepGoUnderADesktopDescriptorLimit) {
  for (int depth : {3'000, 20'000}) {
    SCOPED_TRACE(depth);
    LocalAppData local;
    const fs::path dir = local.services() / "arbre";
    ASSERT_TRUE(ServiceManager().install_package(sample_package("arbre")).ok());
    make_chain(dir / "data" / "chain", depth);
    // A folder the service made read-only and closed to listing, beside the chain.
    make_chain(dir / "data" / "locked", 2);
    fs::permissions(dir / "data" / "locked" / "d", fs::perms::none);
    {
      ServiceManager manager;
      DescriptorLimit limit(1024);
      auto removed = manager.uninstall_service("arbre");
      EXPECT_TRUE(removed.ok()) << removed.error();
      EXPECT_FALSE(manager.is_installed("arbre"));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(pending_is_empty(local));
    EXPECT_FALSE(listed_in_registry_file(local, "arbre"));
    ServiceManager restarted;
    EXPECT_FALSE(restarted.is_installed("arbre"));
    EXPECT_TRUE(restarted.installed_services().empty());
  }
}

// The hub ended between the steps of an uninstall: the next start finishes it, and an entry
// whose folder had already left is dropped from the registry file too.
TEST(UninstallTest, ARemovalLeftHalfDoneIsFinishedAtTheNextStart) {
  for (bool registry_saved : {false, true}) {
    SCOPED_TRACE(registry_saved ? "registry saved before the end" : "folder moved, nothing saved");
    LocalAppData local;
    const fs::path dir = local.services() / "arbre";
    ASSERT_TRUE(ServiceManager().install_package(sample_package("arbre")).ok());
    ASSERT_TRUE(ServiceManager().install_package(sample_package("autre")).ok());
    make_chain(dir / "data" / "chain", 1'500);
    auto moved = folder_removal::set_aside(local.services(), dir);
    ASSERT_TRUE(moved.ok()) << moved.error();
    if (registry_saved) {
      auto data = registry::load();
      data.services.erase("arbre");
      ASSERT_TRUE(registry::save(data).ok());
    }
    ASSERT_TRUE(fs::exists(*moved));

    ServiceManager restarted;
    EXPECT_FALSE(restarted.is_installed("arbre"));
    EXPECT_TRUE(restarted.is_installed("autre"));
    EXPECT_FALSE(fs::exists(*moved));
    EXPECT_TRUE(pending_is_empty(local));
    EXPECT_FALSE(listed_in_registry_file(local, "arbre"));
    EXPECT_TRUE(listed_in_registry_file(local, "autre"));
    auto launched = restarted.launch_service("arbre", "");
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), "Service 'arbre' non installé");
  }
}

// A folder that cannot leave the services folder is left whole and installed, and says why.
TEST(UninstallTest, AFolderThatCannotBeSetAsideStaysWholeAndInstalled) {
  LocalAppData local;
  const fs::path dir = local.services() / "arbre";
  ASSERT_TRUE(ServiceManager().install_package(sample_package("arbre")).ok());
  // A file where the hub's folder of pending removals goes.
  write_file(folder_removal::pending_dir(local.services()), "x");
  ServiceManager manager;
  auto removed = manager.uninstall_service("arbre");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Suppression de " + dir.string() +
                                 " échouée : Not a directory. Supprimez manuellement.");
  EXPECT_TRUE(manager.is_installed("arbre"));
  EXPECT_TRUE(listed_in_registry_file(local, "arbre"));
  EXPECT_TRUE(fs::exists(dir / "service.manifest.json"));
  EXPECT_TRUE(fs::exists(dir / "bin" / "sample-service"));
}

}  // namespace
}  // namespace central::test
