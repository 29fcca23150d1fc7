/*
 * Judges at start-up whose database service answers at the address, then keeps the one this run
 * started alive. put takes the child and starts run on a thread, which alternates between
 * wait_for_end and restart; take writes the stop descriptor, joins the thread and gives the child
 * back. Once started, that thread uses child_ and restarts_ without the mutex, so other threads
 * may touch them only after the join. Trust is withdrawn when the child ends and given again once
 * check_started accepts its successor.
 */
#include "startup/amberlode_watch.h"

#include "service_manager/launcher.h"
#include "service_manager/registry.h"
#include "service_manager/run_record.h"
#include "service_manager/service_database.h"

#include <platform/log.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <variant>
#include <vector>

namespace central::amberlode_watch {

namespace {

namespace database_trust = service_manager::database_trust;
using amberlode_launcher::kLogTarget;
using Clock = std::chrono::steady_clock;

// Services of an earlier run lead sessions of their own: a database service in one of them is
// theirs, not the hub's.
std::vector<pid_t> service_sessions() {
  std::vector<pid_t> sessions;
  for (const auto& [id, service] : service_manager::registry::load().services) {
    // A session's id is its leader's PID, so a live record's PID names the session. Ended services
    // are left out, as their number may belong to another process by now.
    auto record = service_manager::run_record::read(service.install_dir);
    if (record && service_manager::run_record::is_live(*record)) sessions.push_back(record->pid);
  }
  return sessions;
}

// Takes a raw wait status, not an exit code: on Linux 256 reads as "exit code 1" and 9 as "signal
// 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// A pidfd turns readable when its process ends, so poll can wait for the child and the stop
// request together.
platform::UniqueFd pidfd_of(pid_t pid) {
  return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

platform::Result<database_trust::Holder, std::string> check_at_start(
    const amberlode_launcher::AmberlodeStatus& status, const amberlode_launcher::Context& context,
    std::string_view address) {
  // Another account's service (ours could not bind there) is told apart first, by its own text.
  if (auto own = service_manager::service_database::check_own(address); !own) {
    return platform::err(own.error());
  }
  if (const auto* launched = std::get_if<amberlode_launcher::Launched>(&status)) {
    return database_trust::check_started(launched->child.pid(), address);
  }
  // Nothing was started here, so the listener is judged by its program; with no executable to
  // compare it with, it is refused.
  auto program = amberlode_launcher::find_executable(context);
  if (!program) return platform::err(database_trust::not_ours_text(address));
  return database_trust::check_running(address, {*program, service_sessions()});
}

// stop_ is never read, so one write keeps it readable and every later poll sees the request.
AmberlodeWatch::AmberlodeWatch(amberlode_launcher::Context context, std::string address,
                               std::chrono::milliseconds restart_window)
    : context_(std::move(context)),
      address_(std::move(address)),
      restart_window_(restart_window),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Destroying a std::thread that is still joinable terminates the program, so it is joined first.
AmberlodeWatch::~AmberlodeWatch() { (void)take(); }

void AmberlodeWatch::put(platform::process::Child child) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || child_.valid()) return;
  child_ = std::move(child);
  // Without the stop descriptor the watch could never be ended: the child is only held.
  if (stop_.valid()) thread_ = std::thread([this] { run(); });
}

std::optional<platform::process::Child> AmberlodeWatch::take() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    // Joining with mutex_ held cannot deadlock, because the watch thread never locks it.
    thread_.join();
  }
  if (!child_.valid()) return std::nullopt;
  return std::move(child_);
}

void AmberlodeWatch::run() {
  for (;;) {
    if (!wait_for_end()) return;
    const pid_t pid = child_.pid();
    const std::optional<int> status = child_.try_wait();
    child_ = platform::process::Child();
    database_trust::Trust::instance().set_unavailable();
    platform::log::error(kLogTarget, "Amberlode (PID: {}) has ended ({}): restarting it", pid,
                         status ? describe(*status) : "status unknown");
    // A failed attempt is repeated at once; only the pause in restart() slows a service that keeps
    // failing. The zero timeout just looks whether take() has asked to stop.
    while (!restart()) {
      pollfd p{stop_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;
    }
  }
}

bool AmberlodeWatch::wait_for_end() {
  platform::UniqueFd ended = pidfd_of(child_.pid());
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    // Without a pidfd the child is looked at four times a second.
    int r = ::poll(fds, ended.valid() ? 2 : 1, ended.valid() ? -1 : 250);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (fds[0].revents & POLLIN)) return false;
    // With a pidfd its own entry tells the end; without one the poll was only a pause and
    // is_running() decides.
    if (ended.valid() ? r > 0 && fds[1].revents != 0 : !child_.is_running()) return true;
  }
}

bool AmberlodeWatch::pause_until(Clock::time_point until) {
  for (;;) {
    // Rounded up, since 0.4 ms cut down to 0 would end the pause before `until`.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd p{stop_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return false;
  }
}

bool AmberlodeWatch::restart() {
  while (!restarts_.empty() && Clock::now() - restarts_.front() >= restart_window_) {
    restarts_.pop_front();
  }
  // With restarts at 0, 10 and 20 s and a 60 s window, an end at 25 s waits until 60 s; the entry
  // of 0 s is then dropped and the new start noted, leaving 10, 20 and 60.
  if (restarts_.size() >= static_cast<std::size_t>(kMaxRestarts)) {
    platform::log::warn(kLogTarget, "Amberlode was restarted {} times within {}: waiting",
                        kMaxRestarts, service_manager::launcher::format_elapsed(restart_window_));
    if (!pause_until(restarts_.front() + restart_window_)) return false;
    restarts_.pop_front();
  }
  // Noted before the launch, so that failed launches count towards the limit too.
  restarts_.push_back(Clock::now());
  // Started from this thread: the child's parent-death signal follows it, so it lives until
  // take() ends the watch, which then hands the child over to be stopped.
  auto child = amberlode_launcher::launch(context_);
  if (!child) return false;  // logged by the launcher
  // launch() only shows that something answers; this check ties the listener to the new child's
  // PID.
  auto holder = database_trust::check_started(child->pid(), address_);
  if (!holder) {
    platform::log::error(kLogTarget,
                         "Amberlode at {} is not the restarted service (PID: {}): something else "
                         "holds the address",
                         address_, child->pid());
    child->kill();
    return false;
  }
  platform::log::info(kLogTarget, "Amberlode restarted (PID: {})", child->pid());
  child_ = std::move(*child);
  database_trust::Trust::instance().trust(*holder, address_);
  return true;
}

}  // namespace central::amberlode_watch
