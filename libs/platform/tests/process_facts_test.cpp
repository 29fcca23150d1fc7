// What /proc tells of a process: the sockets it holds (and who else does), its account, user
// namespace, session and program, against this process and children made for the purpose.
#include <platform/process_facts.h>
#include <platform/unique_fd.h>

#include <temp_dir.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::proc {
namespace {

std::uint64_t inode_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

enum class Start { Plain, OwnSession, OwnUserNamespace };

// A forked child that only waits; killed and reaped with the value.
struct Waiter {
  pid_t pid = ::fork();
  explicit Waiter(Start start = Start::Plain) {
    if (pid == 0) {
      if (start == Start::OwnUserNamespace) (void)::unshare(CLONE_NEWUSER);
      if (start == Start::OwnSession) (void)::setsid();
      for (;;) ::pause();
    }
  }
  ~Waiter() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ProcessFacts, TheSocketsAProcessHoldsAndWhoHoldsOne) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  const std::uint64_t inode = inode_of(socket.get());
  EXPECT_TRUE(holds_socket(::getpid(), inode));
  EXPECT_FALSE(holds_socket(::getpid(), inode + 1000000));
  EXPECT_TRUE(std::ranges::binary_search(sockets_of(::getpid()), inode));
  EXPECT_TRUE(sockets_of(999999999).empty());
  {
    // A forked child holds it too; once the socket is closed here, only the child does.
    Waiter child;
    socket.reset();
    EXPECT_FALSE(holds_socket(::getpid(), inode));
    for (int i = 0; i < 100 && !holds_socket(child.pid, inode); ++i) ::usleep(10000);
    EXPECT_TRUE(holds_socket(child.pid, inode));
    EXPECT_EQ(socket_holders(inode, ::geteuid()), std::vector<pid_t>{child.pid});
    EXPECT_TRUE(socket_holders(inode, ::geteuid() + 1).empty()) << "another account's only";
  }
  EXPECT_FALSE(holds_socket(999999999, inode));
}

TEST(ProcessFacts, AccountNamespaceSessionFiltersAndProgram) {
  EXPECT_EQ(effective_uid(::getpid()), ::geteuid());
  EXPECT_EQ(session_of(::getpid()), ::getsid(0));
  ASSERT_TRUE(user_namespace(::getpid()));
  ASSERT_TRUE(seccomp_filters(::getpid()));
  EXPECT_EQ(executable_of(::getpid()), file_id("/proc/self/exe"));
  EXPECT_NE(executable_of(::getpid()), file_id("/bin/sh"));

  Waiter own_session(Start::OwnSession);
  for (int i = 0; i < 100 && session_of(own_session.pid) != own_session.pid; ++i) ::usleep(10000);
  EXPECT_EQ(session_of(own_session.pid), own_session.pid);
  EXPECT_EQ(user_namespace(own_session.pid), user_namespace(::getpid()));

  Waiter namespaced(Start::OwnUserNamespace);
  auto ns = user_namespace(namespaced.pid);
  for (int i = 0; i < 100 && ns == user_namespace(::getpid()); ++i) {
    ::usleep(10000);
    ns = user_namespace(namespaced.pid);
  }
  EXPECT_NE(ns, user_namespace(::getpid())) << "a kernel that refuses user namespaces?";
  EXPECT_EQ(effective_uid(namespaced.pid), ::geteuid()) << "the account is seen from here";

  EXPECT_FALSE(effective_uid(999999999));
  EXPECT_FALSE(session_of(999999999));
  EXPECT_FALSE(executable_of(999999999));
}

TEST(ProcessFacts, TheHolderOfAFileLockAndThePidNamespace) {
  test_support::TempDir folder;
  const std::string path = (folder.path() / "lock").string();
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  const FileId id{st.st_dev, st.st_ino};
  EXPECT_FALSE(flock_holder(id)) << "nobody holds it yet";

  {
    // A child takes the lock on a description of its own; the parent's shared one stays free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const int own = ::open(path.c_str(), O_RDWR);
      if (own < 0 || ::flock(own, LOCK_EX) != 0) ::_exit(1);
      (void)::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(flock_holder(id), child);
    EXPECT_EQ(pid_namespace(child), pid_namespace(::getpid()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_FALSE(flock_holder(id)) << "the lock went with its holder";

  ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
  EXPECT_EQ(flock_holder(id), ::getpid());
  EXPECT_FALSE(flock_holder(FileId{st.st_dev, st.st_ino + 1}));
  EXPECT_FALSE(pid_namespace(999999999));
}

// The command name may hold blanks and parentheses; the fields after it are still found.
TEST(ProcessFacts, StatFieldsPastANameWithBlanksAndParentheses) {
  std::array<char, 16> name{};
  ASSERT_EQ(::prctl(PR_GET_NAME, name.data()), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) b (c) 1 2"), 0);
  auto fields = stat_fields(::getpid());
  auto session = session_of(::getpid());
  ::prctl(PR_SET_NAME, name.data());
  ASSERT_TRUE(fields);
  ASSERT_GT(fields->size(), 19u);
  EXPECT_EQ((*fields)[0], "R");  // this thread, reading
  EXPECT_EQ((*fields)[1], std::to_string(::getppid()));
  EXPECT_EQ(session, ::getsid(0));
  EXPECT_FALSE(stat_fields(999999999));
}

}  // namespace
}  // namespace platform::proc
