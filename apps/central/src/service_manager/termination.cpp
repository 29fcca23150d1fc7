#include "service_manager/termination.h"

#include "helper/held_process.h"

#include <platform/unique_fd.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace central::service_manager::termination {

namespace {

using Clock = std::chrono::steady_clock;

// One process to end, held by a pidfd where the kernel has them: a signal sent through it
// never reaches a later process that got the same pid.
class Target {
 public:
  // With `group`, its process group too when it leads one.
  explicit Target(pid_t pid, bool group = true)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    // Asked while the process (or its zombie) still holds the pid, so the group id cannot name
    // anyone else's group. A service that does not lead its group shares the hub's.
    group_ = group && ::getpgid(pid) == pid;
  }

  void signal(int sig) const {
    if (pidfd_.valid()) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
    } else {
      ::kill(pid_, sig);
    }
    if (group_) ::kill(-pid_, sig);
  }

  // Until `ended` holds or `deadline` passes (none: no limit); whether it held.
  bool wait(const std::function<bool()>& ended, std::optional<Clock::time_point> deadline) const {
    for (;;) {
      if (ended()) return true;
      int timeout_ms = 10;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (pidfd_.valid()) timeout_ms = static_cast<int>(left.count());
      } else if (pidfd_.valid()) {
        timeout_ms = -1;
      }
      if (pidfd_.valid()) {
        // Readable once the process has ended (with a PID namespace: once all of it is gone).
        pollfd fd{pidfd_.get(), POLLIN, 0};
        ::poll(&fd, 1, timeout_ms);
      } else {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(timeout_ms < 0 ? 10 : timeout_ms, 10)));
      }
    }
  }

  // SIGTERM, the grace period, SIGKILL. The group gets SIGKILL even when the first process
  // ended in time: whatever is left of the service goes with it.
  void end(const std::function<bool()>& ended, std::chrono::milliseconds grace) const {
    signal(SIGTERM);
    if (!wait(ended, Clock::now() + grace)) {
      signal(SIGKILL);
    } else if (group_) {
      ::kill(-pid_, SIGKILL);
    }
    wait(ended, std::nullopt);
  }

 private:
  pid_t pid_;
  platform::UniqueFd pidfd_;
  bool group_ = false;
};

}  // namespace

void end_child(platform::process::Child& child, std::chrono::milliseconds grace) {
  if (!child.valid()) return;
  const pid_t pid = child.pid();
  // Looked at without reaping: the zombie keeps the pid, and so the group id, ours to the end.
  // -1: already reaped, the pid may be anyone's now; 0: running; 1: ended.
  auto state = [pid] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return -1;
    }
    return info.si_pid == pid ? 1 : 0;
  };
  switch (state()) {
    case 0:
      Target(pid).end([&state] { return state() != 0; }, grace);
      break;
    case 1:
      // Ended by itself: what it left in its group still goes.
      if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
      break;
    default:
      break;
  }
  child.kill();  // reaps; its SIGKILL reaches nothing any more
}

void end_recorded(const run_record::Record& record, const std::filesystem::path& install_dir,
                  const std::filesystem::path& binary, std::chrono::milliseconds grace) {
  // Not our child: once it ended, its pid (and group id) may be anyone's, so only the pidfd is
  // signalled.
  Target target(record.pid, /*group=*/false);
  // After the pidfd is open the process it holds cannot change; checked again so that it is the
  // service's own, right before the first signal.
  if (!run_record::is_service(record, install_dir, binary)) return;
  target.end([record] { return !run_record::is_live(record); }, grace);
}

bool end_held(int pidfd, std::chrono::milliseconds grace) { return helper::end_held(pidfd, grace); }

}  // namespace central::service_manager::termination
