/*
 * Halves the account's inotify limits, then clones a short-lived child into a new user namespace,
 * where it writes its own id maps and limits through /proc and opens a descriptor of the
 * namespace. Parent and child share memory and the descriptor table, so the results come back in a
 * Plan on the parent's stack. The parent stays suspended until the child exits, then reaps it and
 * reads the Plan.
 */
#include "service_manager/services_namespace.h"

#include "service_manager/file_io.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace central::service_manager::services_namespace {

namespace {

constexpr const char* kInstances = "/proc/sys/user/max_inotify_instances";
constexpr const char* kWatches = "/proc/sys/user/max_inotify_watches";

// A file that is missing or does not parse, and a value of zero or less, all give 0, which make()
// takes as no cap to write.
long read_count(const char* path) {
  std::ifstream in(path);
  long value = 0;
  return in >> value && value > 0 ? value : 0;
}

// Everything the clone reads, made before it: it shares this process's memory and table of
// descriptors, so it allocates nothing and leaves the descriptor of its namespace here.
struct Plan {
  std::string deny = "deny";
  std::string uid_map;
  std::string gid_map;
  std::string instances;
  std::string watches;
  int fd = -1;
  int error = 0;
};

int write_proc(const char* path, std::string_view text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int code =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return code;
}

// In the new user namespace, with every capability there until it ends.
int in_namespace(void* arg) {
  Plan& plan = *static_cast<Plan*>(arg);
  struct Step {
    const char* path;
    const std::string* text;
  };
  // The order matters: without privilege outside, the kernel refuses the gid_map write until
  // setgroups is denied.
  const Step steps[] = {{"/proc/self/setgroups", &plan.deny},
                        {"/proc/self/uid_map", &plan.uid_map},
                        {"/proc/self/gid_map", &plan.gid_map},
                        {kInstances, &plan.instances},
                        {kWatches, &plan.watches}};
  for (const Step& step : steps) {
    if (step.text->empty()) continue;
    if (int code = write_proc(step.path, *step.text); code != 0) {
      plan.error = code;
      ::_exit(1);
    }
  }
  plan.fd = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
  if (plan.fd < 0) plan.error = errno;
  ::_exit(0);
}

constexpr std::size_t kStack = 64 * 1024;

}  // namespace

// Integer division: 128 gives 64, but 1 gives 0 and so no cap.
Totals for_services() { return Totals{read_count(kInstances) / 2, read_count(kWatches) / 2}; }

platform::Result<platform::UniqueFd, std::string> make(const Totals& totals) {
  Plan plan;
  // For uid 1000 this is "0 1000 1": a single id, 0 inside and 1000 outside.
  plan.uid_map = "0 " + std::to_string(::geteuid()) + " 1";
  plan.gid_map = "0 " + std::to_string(::getegid()) + " 1";
  if (totals.inotify_instances > 0) plan.instances = std::to_string(totals.inotify_instances);
  if (totals.inotify_watches > 0) plan.watches = std::to_string(totals.inotify_watches);
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return platform::err(detail::os_text(errno));
  // No handler of the hub may run in the clone, which shares its memory.
  sigset_t all;
  sigset_t previous;
  // The raw system call also blocks the signals that glibc's own wrapper refuses to block.
  sigfillset(&all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, NSIG / 8);
  // The stack grows down, so the clone gets its top end. CLONE_VFORK keeps `plan` and the stack in
  // place until the child is done with them.
  const pid_t pid = ::clone(&in_namespace, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_NEWUSER | SIGCHLD, &plan);
  // Saved now, as the next two calls may overwrite errno.
  const int clone_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, NSIG / 8);
  ::munmap(stack, kStack);
  if (pid < 0) return platform::err(detail::os_text(clone_errno));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  platform::UniqueFd fd(plan.fd);
  if (plan.error != 0) return platform::err(detail::os_text(plan.error));
  // No error and no descriptor means that the child died before it could record either.
  if (!fd.valid()) return platform::err(detail::os_text(ECHILD));
  return fd;
}

}  // namespace central::service_manager::services_namespace
