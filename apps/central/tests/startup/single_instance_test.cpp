/*
 * Checks how hubs claim a folder through one lock file: the first claim gets a Lock, and a later
 * one learns about the holder. That answer is Running with an address or application id,
 * StillStarting when nothing usable is recorded before the wait ends, or HeldByOther with a pid.
 * Holders are made three ways: in the test process itself, in a forked hub, or by an outside
 * program. The helpers report through a pipe once the lock is held, so a test must check ready()
 * before it claims.
 */
#include "startup/single_instance.h"

#include "test_support.h"

#include <scoped_umask.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

// POSIX leaves this declaration to the program; posix_spawn below passes it on as the child's
// environment.
extern char** environ;

namespace central::test {
namespace {

using namespace std::chrono_literals;
using platform::test_support::mode_of;
namespace si = single_instance;

// A claim that ends as StillStarting sits out this whole wait, so it is kept short.
constexpr auto kShortWait = std::chrono::milliseconds(300);

// A hub in a child process of its own: it claims `folder`, records `address` (unless told not
// to), says so on a pipe, and waits to be killed or, with `exit_after`, ends by itself.
class HubProcess {
 public:
  HubProcess(const fs::path& folder, std::optional<std::string> address,
             std::chrono::milliseconds exit_after = std::chrono::milliseconds(0)) {
    // If the pipe or the fork fails, ready() stays false and there is no child to kill.
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    // The child leaves only through _exit or a signal, so it never returns into the test it was
    // copied from and runs none of its destructors.
    if (pid_ == 0) {
      ::close(ready[0]);
      auto claimed = si::claim(folder, std::chrono::milliseconds(0));
      if (!claimed || !std::holds_alternative<si::Lock>(*claimed)) ::_exit(3);
      auto& lock = std::get<si::Lock>(*claimed);
      if (address && !lock.record(*address)) ::_exit(4);
      (void)::write(ready[1], "r", 1);
      if (exit_after.count() > 0) {
        std::this_thread::sleep_for(exit_after);
        ::_exit(0);
      }
      // pause() returns after a handled signal, hence the loop; `claimed` stays in scope here,
      // which keeps the lock held.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // A child that exits with 3 or 4 closes the last write end, so read gives 0 and ready_ is
    // false. This depends on the parent having closed its own write end first, or the read would
    // block for good.
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HubProcess() { crash(); }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // SIGKILL lets no cleanup run in the child, so its record stays in the file while the kernel
  // drops its lock. Waiting for the child makes sure that has happened on return. Resetting pid_
  // makes the destructor's second call do nothing, so callers that need the pid must copy it
  // beforehand.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An error from claim() is recorded as a test failure and turned into StillStarting, so callers
// can inspect the variant without checking for an error first.
si::Claim claim(const fs::path& folder, std::chrono::milliseconds wait = kShortWait) {
  auto claimed = si::claim(folder, wait);
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
  return claimed ? std::move(*claimed) : si::Claim(si::StillStarting{});
}

TEST(SingleInstanceTest, TheFirstStartHoldsTheLockAndLaterStartsFindItsRecord) {
  // With no umask bits set, the 0600 checked below can only come from the code under test.
  platform::test_support::ScopedUmask umask(0000);
  TempDir folder;
  const fs::path file = folder.path() / si::kFileName;
  {
    // A flock() belongs to the open file, not to the process, so the later claims made in this
    // same process meet the lock as another hub's would.
    si::Claim first = claim(folder.path());
    ASSERT_TRUE(std::holds_alternative<si::Lock>(first));
    auto& lock = std::get<si::Lock>(first);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(mode_of(file.c_str()), 0600u);
    EXPECT_TRUE(std::regex_match(lock.application_id(),
                                 std::regex(R"(org\.velmora\.central\.h[0-9a-f]{16})")));
    EXPECT_EQ(lock.application_id(), si::application_id_for(file));

    // Still starting: nothing recorded yet, and the wait runs out.
    EXPECT_TRUE(std::holds_alternative<si::StillStarting>(claim(folder.path())));

    ASSERT_TRUE(lock.record("http://127.0.0.1:4321/?token=abc"));
    si::Claim second = claim(folder.path());
    ASSERT_TRUE(std::holds_alternative<si::Running>(second));
    EXPECT_EQ(std::get<si::Running>(second).address, "http://127.0.0.1:4321/?token=abc");
    EXPECT_EQ(std::get<si::Running>(second).application_id, "");

    // An empty address is still a record: the next claim gives Running, but with the application
    // id filled in instead of the address.
    ASSERT_TRUE(lock.record(""));
    si::Claim third = claim(folder.path());
    ASSERT_TRUE(std::holds_alternative<si::Running>(third));
    EXPECT_EQ(std::get<si::Running>(third).address, "");
    EXPECT_EQ(std::get<si::Running>(third).application_id, lock.application_id());
  }
  // The first hub ended: the next start is the hub, with no record left behind.
  EXPECT_EQ(read_file(file), "");
  si::Claim next = claim(folder.path());
  EXPECT_TRUE(std::holds_alternative<si::Lock>(next));

  TempDir other;
  EXPECT_NE(si::application_id_for(other.path() / si::kFileName), si::application_id_for(file));
}

TEST(SingleInstanceTest, AHubThatCrashedNeitherBlocksNorAnswersForTheNext) {
  TempDir folder;
  HubProcess running(folder.path(), "http://127.0.0.1:1111/?token=old");
  ASSERT_TRUE(running.ready());
  si::Claim seen = claim(folder.path());
  ASSERT_TRUE(std::holds_alternative<si::Running>(seen));
  EXPECT_EQ(std::get<si::Running>(seen).address, "http://127.0.0.1:1111/?token=old");

  const pid_t dead = running.pid();
  running.crash();
  // Its record is still in the file; the lock went with it.
  EXPECT_NE(read_file(folder.path() / si::kFileName).find("token=old"), std::string::npos);
  // No wait is allowed: the dead hub's lock must already be free, whatever its record says.
  si::Claim next = claim(folder.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<si::Lock>(next));

  // A new holder that has not recorded yet, beside a dead hub's record: not taken for running.
  std::get<si::Lock>(next) = si::Lock();
  write_file(folder.path() / si::kFileName,
             std::to_string(dead) + " browser http://127.0.0.1:1111/?token=old\n");
  // The lock is now held by this test process while the line names the dead hub's pid, so the line
  // does not describe the holder.
  const int holder = ::open((folder.path() / si::kFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(std::holds_alternative<si::StillStarting>(claim(folder.path())));
  ::close(holder);
}

// Another program holding the lock the way a hub does (util-linux flock(1): flock() exclusive on
// the file, or shared with `mode` "-s") while a shell under it writes "<flock's pid> <tail>" into
// the file (nothing for an empty tail) and waits.
class ForeignHolder {
 public:
  ForeignHolder(const fs::path& file, const std::string& tail, const char* mode = "-x") {
    // sh takes the file as $0 and the tail as $1, and $PPID is flock's pid: for pid 500 and tail
    // "browser x" the file gets "500 browser x". The redirection rewrites the file in place, so
    // the lock still applies to it. "ready" comes after the write, so a reader that has seen it
    // finds the line complete.
    const std::string script =
        "[ -z \"$1\" ] || printf '%s %s\\n' \"$PPID\" \"$1\" > \"$0\"; echo ready; exec sleep 60";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child leads a new process group, so the destructor's kill(-pid_) reaches flock, the
    // shell and sleep without touching the test. execl keeps the pid, so pid() is flock's own.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/flock", "flock", mode, file.c_str(), "/bin/sh", "-c", script.c_str(),
              file.c_str(), tail.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[8] = {};
    // If flock cannot be run, the child exits with 127 and read sees the end of the pipe: ready_
    // stays false.
    ready_ = ::read(out[0], buffer, sizeof buffer) > 0;
    ::close(out[0]);
  }
  ~ForeignHolder() {
    if (pid_ <= 0) return;
    // Its command keeps the lock's descriptor (flock(1) does not close it): the group goes.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(SingleInstanceTest, ALockLineIsBelievedOnlyFromTheHubProgramHoldingTheLock) {
  {
    SCOPED_TRACE("another program holds the lock and writes its own page line");
    TempDir folder;
    const fs::path file = folder.path() / si::kFileName;
    write_file(file, "");
    ForeignHolder foreign(file, "browser http://127.0.0.1:9/?token=forged");
    ASSERT_TRUE(foreign.ready());
    ASSERT_NE(read_file(file).find("token=forged"), std::string::npos);
    // The claim may wait 10 s but must answer within 5 s, so one that sat out its wait would fail
    // here.
    const auto start = std::chrono::steady_clock::now();
    si::Claim seen = claim(folder.path(), 10s);
    ASSERT_TRUE(std::holds_alternative<si::HeldByOther>(seen)) << seen.index();
    EXPECT_EQ(std::get<si::HeldByOther>(seen).pid, foreign.pid());
    // Told at once, not after the wait for a starting hub.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("another program holds a shared lock and writes nothing");
    TempDir folder;
    const fs::path file = folder.path() / si::kFileName;
    write_file(file, "");
    // A shared lock still keeps out an exclusive one. The file stays empty, so the pid expected
    // below cannot have been read from it.
    ForeignHolder foreign(file, "", "-s");
    ASSERT_TRUE(foreign.ready());
    // Not taken for a hub still starting once the wait is over.
    si::Claim seen = claim(folder.path(), 10s);
    ASSERT_TRUE(std::holds_alternative<si::HeldByOther>(seen)) << seen.index();
    EXPECT_EQ(std::get<si::HeldByOther>(seen).pid, foreign.pid());
  }
  {
    SCOPED_TRACE("a hub holds the lock, and its line was replaced by another process's");
    TempDir folder;
    const fs::path file = folder.path() / si::kFileName;
    HubProcess running(folder.path(), "http://127.0.0.1:1111/?token=real");
    ASSERT_TRUE(running.ready());
    pid_t other = -1;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&other, sleep_path, nullptr, nullptr, argv, environ), 0);
    // The line now names a live process that does not hold the lock. The claim is expected to
    // report that process's pid, not the hub's, and not to pass on the forged address.
    write_file(file, std::to_string(other) + " browser http://127.0.0.1:9/?token=forged\n");
    si::Claim seen = claim(folder.path(), 10s);
    ASSERT_TRUE(std::holds_alternative<si::HeldByOther>(seen)) << seen.index();
    EXPECT_EQ(std::get<si::HeldByOther>(seen).pid, other);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

TEST(SingleInstanceTest, AStartWaitingForAHubThatEndsTakesTheLock) {
  TempDir folder;
  // This hub records no address and exits about 300 ms after reporting ready, so the claim begins
  // while the lock is held and must notice its release well before the 10 s are over.
  HubProcess ending(folder.path(), std::nullopt, std::chrono::milliseconds(300));
  ASSERT_TRUE(ending.ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<si::Lock>(claim(folder.path(), 10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(SingleInstanceTest, ProgramsTheHubStartsDoNotKeepItsLock) {
  TempDir folder;
  pid_t child = -1;
  {
    si::Claim first = claim(folder.path());
    ASSERT_TRUE(std::holds_alternative<si::Lock>(first));
    // posix_spawn keeps every descriptor that is not close-on-exec.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  }
  // The sleep process is still running. Had it inherited the lock's descriptor, that copy could
  // keep the flock() alive after `first` is gone, and a claim without a wait would not get the
  // lock.
  EXPECT_TRUE(std::holds_alternative<si::Lock>(claim(folder.path(), std::chrono::milliseconds(0))));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SingleInstanceTest, ALockFileThatIsNotAPrivateFileOfOursIsRefusedOrTightened) {
  TempDir folder;
  const fs::path file = folder.path() / si::kFileName;
  // `refused` means claim() returns an error; otherwise it must succeed and leave the file at
  // 0600.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool refused;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(folder.path() / "elsewhere", file); }, true},
      {"a folder", [&] { fs::create_directory(file); }, true},
      {"a file others may read",
       [&] {
         write_file(file, "");
         ::chmod(file.c_str(), 0644);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's entry, whether link, folder or file; a link is removed without
    // following it, and a missing entry is no error.
    fs::remove_all(file);
    c.prepare();
    auto claimed = si::claim(folder.path(), std::chrono::milliseconds(0));
    EXPECT_EQ(!claimed, c.refused);
    if (claimed) {
      EXPECT_EQ(mode_of(file.c_str()), 0600u);
    }
    // The link's target does not exist at first, so finding it here would mean that claim() had
    // created a file through the link.
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
  }
}

TEST(SingleInstanceTest, AnInstalledHubLocksItsPerUserFolderAndOneFromTheBuildItsWorkingFolder) {
  LocalAppData local;
  auto installed = si::lock_folder(true);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, local.root() / "Velmora-ULV");
  EXPECT_EQ(mode_of(installed->c_str()), 0700u);
  auto built = si::lock_folder(false);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, fs::current_path());

  // Without LOCALAPPDATA an installed hub has no per-user folder to use and falls back to the
  // working folder, like one from the build.
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  auto installed_without = si::lock_folder(true);
  ASSERT_TRUE(installed_without);
  EXPECT_EQ(*installed_without, fs::current_path());
}

}  // namespace
}  // namespace central::test
