/*
 * Counts open connections against a server-wide limit and holds companion ports to a share of it.
 * A connection gets its slot from enter() and gives its counts back through leave(); in between,
 * idle() and busy() mark when a newcomer may displace it. One mutex guards the counts and slot
 * lists, and each slot has its own, taken second.
 */
#include <amberlode/connection_shares.h>

#include <sys/socket.h>

#include <algorithm>

namespace amberlode {

// A quarter of the limit, at least 16 but never above the limit itself: 100 gives 25, 40 gives 16,
// 10 gives 10.
std::size_t port_connection_share(std::size_t limit) {
  return std::min(limit, std::max<std::size_t>(limit / 4, 16));
}

void ConnectionShares::Slot::idle(int fd) {
  std::lock_guard lock(state_);
  fd_ = fd;
  since_ = Clock::now();
}

// enter() shuts fd_ down under this same lock, so it cannot touch the descriptor once busy() has
// returned.
void ConnectionShares::Slot::busy() {
  std::lock_guard lock(state_);
  fd_ = -1;
  since_.reset();
}

ConnectionShares::ConnectionShares(std::size_t limit, std::chrono::milliseconds idle_limit)
    : limit_(limit),
      port_share_(port_connection_share(limit)),
      // The main port keeps its own share whatever the companion ports hold.
      companions_limit_(limit > port_share_ ? limit - port_share_ : limit),
      idle_limit_(idle_limit) {}

std::shared_ptr<ConnectionShares::Port> ConnectionShares::add_port(bool companion) {
  if (companion) {
    std::lock_guard lock(state_);
    ++companion_ports_;
  }
  return std::shared_ptr<Port>(new Port(companion));
}

// The caller holds state_. With a limit of 100, five companion ports get min(25, 75 / 5) = 15
// each.
std::size_t ConnectionShares::share_locked() const {
  const std::size_t fair = companions_limit_ / std::max<std::size_t>(companion_ports_, 1);
  return std::max<std::size_t>(std::min(port_share_, fair), 1);
}

std::size_t ConnectionShares::port_share() const {
  std::lock_guard lock(state_);
  return share_locked();
}

std::variant<std::shared_ptr<ConnectionShares::Slot>, ConnectionShares::Refusal>
ConnectionShares::enter(Port& port) {
  std::lock_guard lock(state_);
  auto slot = std::make_shared<Slot>();
  // Displacing an idle connection leaves the totals unchanged, so it comes before the server-wide
  // check and works at a full server.
  if (port.companion_ && port.slots_.size() >= share_locked()) {
    const auto now = Clock::now();
    for (auto it = port.slots_.begin(); it != port.slots_.end(); ++it) {
      Slot& old = **it;
      std::lock_guard old_lock(old.state_);
      if (!old.since_ || now - *old.since_ < idle_limit_) continue;
      // Its pending read ends as if its peer had left; the new connection takes its counts.
      ::shutdown(old.fd_, SHUT_RDWR);
      old.fd_ = -1;
      old.since_.reset();
      // Makes a later leave() on the old slot do nothing; otherwise it would subtract counts the
      // new slot now holds and erase an invalid iterator.
      old.counted_ = false;
      port.slots_.erase(it);
      slot->at_ = port.slots_.insert(port.slots_.end(), slot);
      return slot;
    }
    return Refusal::Port;
  }
  if (open_ >= limit_ || (port.companion_ && companions_open_ >= companions_limit_)) {
    return Refusal::Server;
  }
  ++open_;
  if (port.companion_) ++companions_open_;
  slot->at_ = port.slots_.insert(port.slots_.end(), slot);
  return slot;
}

void ConnectionShares::leave(Port& port, Slot& slot) {
  std::lock_guard lock(state_);
  if (!slot.counted_) return;
  slot.counted_ = false;
  --open_;
  if (port.companion_) --companions_open_;
  port.slots_.erase(slot.at_);
}

std::size_t ConnectionShares::open() const {
  std::lock_guard lock(state_);
  return open_;
}

}  // namespace amberlode
