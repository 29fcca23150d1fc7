// Child start benchmark: starts /bin/true and waits for it, alternating platform::process::spawn
// (clone with a shared address space, parent-death signal and hook available) and glibc's
// posix_spawn given the same set-up (streams on the null device, descriptors above 2 closed,
// signal mask and defaults reset). Prints the median of each and their ratio, first with this
// small process, then with 512 MiB of touched memory in the parent (a hub holding pages), which
// is what a plain fork would have to copy page tables for.
#include <bench_stats.h>
#include <platform/process.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 2000;

double microseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The set-up platform::process used to hand to posix_spawn.
double posix_spawn_once() {
  auto start = Clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&at, &empty);
  posix_spawnattr_setsigdefault(&at, &defaults);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program, &fa, &at, argv, environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return microseconds_since(start);
}

double platform_spawn_once(bool death_signal) {
  auto start = Clock::now();
  platform::process::SpawnOptions options{"/bin/true"};
  if (death_signal) options.parent_death_signal = SIGKILL;
  auto child = platform::process::spawn(options);
  if (child.ok()) (void)child->wait();
  return microseconds_since(start);
}

void measure(const char* label) {
  std::vector<double> ours, ours_death, theirs;
  for (int i = 0; i < kRuns; ++i) {
    theirs.push_back(posix_spawn_once());
    ours.push_back(platform_spawn_once(false));
    ours_death.push_back(platform_spawn_once(true));
  }
  const double t = bench::median(theirs);
  const double o = bench::median(ours);
  const double d = bench::median(ours_death);
  std::printf("%s: median of %d starts of /bin/true (start + wait)\n", label, kRuns);
  std::printf("  posix_spawn                     %8.1f us\n", t);
  std::printf("  process::spawn                  %8.1f us  (x%.2f)\n", o, o / t);
  std::printf("  process::spawn + death signal   %8.1f us  (x%.2f)\n", d, d / t);
}

}  // namespace

int main() {
  measure("small parent");
  std::vector<char> held(512u << 20);
  std::memset(held.data(), 1, held.size());
  measure("parent holding 512 MiB");
  return held[12345] == 1 ? 0 : 1;
}
