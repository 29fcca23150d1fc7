/*
 * Runs the hub's market server as a child and starts it again when it ends. start launches it and
 * leaves it to a thread in run, which waits for the end, pauses after too many recent restarts and
 * launches again; stop ends the thread first, then the server. child_ is shared with pid() and
 * used under mutex_, while launches, polls and pauses run without the lock so that pid() is not
 * held up. When a launch fails or the limit is reached, gate_ is closed with the reason.
 */
#include "startup/market_watch.h"

#include <platform/log.h>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace central::own_market {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(std::optional<int> status) {
  if (!status) return "état inconnu";
  if (WIFEXITED(*status)) return fmt::format("code de sortie {}", WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return fmt::format("signal {}", WTERMSIG(*status));
  return fmt::format("état {}", *status);
}

}  // namespace

MarketWatch::MarketWatch(std::filesystem::path hub_dir, std::shared_ptr<market_client::Gate> gate,
                         std::chrono::milliseconds restart_window,
                         std::chrono::milliseconds ready_timeout)
    : hub_dir_(std::move(hub_dir)),
      gate_(std::move(gate)),
      restart_window_(restart_window),
      ready_timeout_(ready_timeout),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MarketWatch::~MarketWatch() { stop(); }

void MarketWatch::fail(const Failure& failure) {
  platform::log::warn(kLogTarget, "{} : le marché reste indisponible", failure.log);
  gate_->close(failure.page);
}

void MarketWatch::start(Reservation market) {
  // market_ is kept for the relaunches; while its listener is valid, a further start() does
  // nothing.
  if (market_.listener.valid()) return;
  market_ = std::move(market);
  // The parent-death signal follows the launching thread here too, so the caller's thread has to
  // outlive this first server.
  auto child = launch(hub_dir_, market_, ready_timeout_);
  if (!child) {
    fail(child.error());
    return;
  }
  platform::log::info(kLogTarget, "Marché lancé sur {} (PID: {}).", market_.url, child->pid());
  // The watch thread begins by locking mutex_, so it waits until this function is done.
  std::lock_guard lock(mutex_);
  child_ = std::move(*child);
  // Without the stop descriptor the watch could never be ended: the server is only held.
  if (stop_.valid()) thread_ = std::thread([this] { run(); });
}

void MarketWatch::stop() {
  // Joined before mutex_ is locked: run() locks it too, so joining with the lock held could
  // deadlock. A launch in progress is waited for. thread_ has no lock of its own, so start() and
  // stop() must not overlap.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  // Nothing is held after a failed launch or an earlier stop().
  if (!child_.valid()) return;
  child_.kill();
  child_ = platform::process::Child();
  platform::log::info(kLogTarget, "Marché arrêté.");
}

pid_t MarketWatch::pid() {
  std::lock_guard lock(mutex_);
  return child_.valid() ? child_.pid() : -1;
}

void MarketWatch::run() {
  for (;;) {
    if (!wait_for_end()) return;
    std::optional<int> status;
    pid_t ended = -1;
    {
      std::lock_guard lock(mutex_);
      ended = child_.pid();
      status = child_.try_wait();
      // From here until a relaunch succeeds, pid() gives -1.
      child_ = platform::process::Child();
    }
    platform::log::warn(kLogTarget, "Le marché (PID: {}) s'est arrêté ({}) : il redémarre", ended,
                        describe(status));
    while (!restarts_.empty() && Clock::now() - restarts_.front() >= restart_window_) {
      restarts_.pop_front();
    }
    if (restarts_.size() >= static_cast<std::size_t>(kMaxRestarts)) {
      // Rounded up so as not to promise too early a time: with a 60 s window and the oldest
      // restart 25.4 s ago, 34.6 s are left and 35 is shown.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(restarts_.front() +
                                                                   restart_window_ - Clock::now());
      platform::log::info(kLogTarget,
                          "Le marché a redémarré {} fois en peu de temps : il attend {} s",
                          kMaxRestarts, seconds.count());
      gate_->close(fmt::format(
          "le marché de Velmora Central s'est arrêté plusieurs fois de suite. Il redémarre dans "
          "{} s au plus : cliquez alors sur « Réessayer ».",
          seconds.count()));
      if (!pause_until(restarts_.front() + restart_window_)) return;
      restarts_.pop_front();
    }
    restarts_.push_back(Clock::now());
    // Started from this thread: the server's parent-death signal follows it, so it lives until
    // stop() ends the watch, which then stops it.
    auto child = launch(hub_dir_, market_, ready_timeout_);
    if (!child) {
      // A server that cannot start again now would fail the same way at once: the market stays
      // closed with the reason until the hub starts again.
      fail(child.error());
      return;
    }
    platform::log::info(kLogTarget, "Marché relancé (PID: {}).", child->pid());
    {
      std::lock_guard lock(mutex_);
      child_ = std::move(*child);
    }
    // Undoes the closing made for the pause; a restart within the limit did not close the gate.
    gate_->open();
  }
}

bool MarketWatch::wait_for_end() {
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    pid = child_.pid();
  }
  // The PID still means this server, since an ended child keeps its number until it is reaped.
  platform::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    // Without a pidfd the server is looked at four times a second.
    const int r = ::poll(fds, ended.valid() ? 2 : 1, ended.valid() ? -1 : 250);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (fds[0].revents & POLLIN)) return false;
    if (ended.valid()) {
      if (r > 0 && fds[1].revents != 0) return true;
      continue;
    }
    // Locked for each look and not across the poll, so that pid() waits only briefly.
    std::lock_guard lock(mutex_);
    if (!child_.is_running()) return true;
  }
}

bool MarketWatch::pause_until(Clock::time_point until) {
  for (;;) {
    // Rounded up, as a rest below 1 ms cut to 0 would end the pause early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd p{stop_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return false;
  }
}

}  // namespace central::own_market
