/*
 * Decides whether the process behind a database address is the hub's own, by matching the inodes
 * of listening sockets to processes and their descriptors. A start-up check, either for a child
 * just started or for a service found running, yields a process record. That record goes to
 * `Trust::trust`, which tests the companion ports and stops running services whose operator's port
 * is held elsewhere. Later launches ask `grant`, which tests the port again against the stored
 * record. The state, the record and the set of lost operators change together under one mutex.
 */
#include "service_manager/database_trust.h"

#include "service_manager/launcher.h"
#include "service_manager/service_database.h"

#include <platform/log.h>
#include <platform/process_facts.h>
#include <platform/tcp_owner.h>
#include <platform/tcp_probe.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

namespace central::service_manager::database_trust {

namespace {

namespace net = platform::net;
namespace proc = platform::proc;

// An address that does not parse gives the same empty list as one where nothing listens. Callers
// must treat empty as not held.
std::vector<net::Listener> listeners_at(std::string_view address) {
  auto parsed = net::parse_socket_address(address);
  if (!parsed) return {};
  return net::listeners(*parsed);
}

std::string companion_address(unsigned port) { return fmt::format("127.0.0.1:{}", port); }

// Why `pid`, a process of this account running the database service's program, is not the hub's
// own database service; empty when it is.
std::string refusal_of(pid_t pid, const Expected& expected) {
  const pid_t self = ::getpid();
  auto ns = proc::user_namespace(pid);
  // Comparing the optionals also refuses when this process's own namespace cannot be read, since
  // an empty value never equals a present one.
  if (!ns || ns != proc::user_namespace(self)) return "another user namespace (a service's)";
  auto session = proc::session_of(pid);
  if (!session) return "no session";
  if (std::ranges::find(expected.service_sessions, *session) != expected.service_sessions.end()) {
    return fmt::format("a service's session ({})", *session);
  }
  // Every process of a service carries the filter the hub installed, whatever session it moved
  // to; the hub's own processes carry no more than the hub.
  auto filters = proc::seccomp_filters(pid);
  auto own_filters = proc::seccomp_filters(self);
  // Strictly more is refused: with one filter on the hub, a process with one passes and a process
  // with two does not.
  if (filters && own_filters && *filters > *own_filters) return "a confined (service's) process";
  return {};
}

// The process holding every listener at `main_address` when each is the hub's own database
// service; why not otherwise.
platform::Result<pid_t, std::string> own_holder(std::string_view main_address,
                                                const Expected& expected) {
  const std::vector<net::Listener> found = listeners_at(main_address);
  if (found.empty()) return platform::err(std::string("nothing listens there"));
  std::optional<pid_t> first;
  for (const net::Listener& listener : found) {
    if (listener.uid != ::geteuid() || listener.inode == 0) {
      return platform::err(std::string("another account's socket"));
    }
    // Only a process of this account running the program can be the hub's own: the others'
    // descriptors are not read.
    const std::vector<pid_t> holders =
        proc::socket_holders(listener.inode, ::geteuid(), expected.program);
    if (holders.empty()) {
      return platform::err(std::string("no process of this account running the program holds it"));
    }
    // A socket can be shared through inherited descriptors, so one unacceptable holder refuses the
    // whole address, even after others have passed.
    for (pid_t pid : holders) {
      if (std::string reason = refusal_of(pid, expected); !reason.empty()) {
        return platform::err(fmt::format("PID {}: {}", pid, reason));
      }
      if (!first) first = pid;
    }
  }
  // Always set here: the list of listeners was not empty, and each listener had at least one
  // holder that passed.
  return *first;
}

}  // namespace

std::string not_ours_text(std::string_view address) {
  return fmt::format("Le service de base de données à {} n'est pas celui de Velmora Central",
                     address);
}

platform::Result<Holder, std::string> check_started(pid_t child, std::string_view main_address) {
  auto record = run_record::of_process(child);
  if (!record) return platform::err(not_ours_text(main_address));
  // The record is taken before the sockets are examined, so `holds` can tell whether this same
  // process is still running.
  if (!holds(*record, main_address)) {
    platform::log::debug(kLogTarget, "The listener at {} is not the started service's (PID: {})",
                         main_address, child);
    return platform::err(not_ours_text(main_address));
  }
  return *record;
}

platform::Result<Holder, std::string> check_running(std::string_view main_address,
                                                    const Expected& expected) {
  auto holder = own_holder(main_address, expected);
  std::optional<Holder> record;
  if (holder) record = run_record::of_process(*holder);
  // Covers two failures: no acceptable holder, or a holder that ended before its record could be
  // read. The log line tells them apart, while the caller gets the same text for both.
  if (!record) {
    platform::log::debug(kLogTarget, "Amberlode at {} is not Velmora Central's own: {}",
                         main_address, holder ? "its holder ended" : holder.error());
    return platform::err(not_ours_text(main_address));
  }
  return *record;
}

bool holds(const Holder& holder, std::string_view address) {
  if (holder.pid <= 0 || !run_record::is_live(holder)) return false;
  const std::vector<net::Listener> found = listeners_at(address);
  // The empty test is needed because `all_of` is true for an empty range, which would make a port
  // without listeners count as held.
  return !found.empty() && std::ranges::all_of(found, [&](const net::Listener& l) {
    return l.inode != 0 && proc::holds_socket(holder.pid, l.inode);
  });
}

std::vector<amberlode::OperatorPort> foreign_ports(const Holder& holder,
                                                   std::string_view main_address) {
  std::vector<amberlode::OperatorPort> foreign;
  auto main = net::parse_socket_address(main_address);
  if (!main) return foreign;
  // The holder's descriptors are read once for every port.
  const std::vector<std::uint64_t> held =
      run_record::is_live(holder) ? proc::sockets_of(holder.pid) : std::vector<std::uint64_t>();
  for (amberlode::OperatorPort& own : amberlode::operator_ports(net::port_of(*main))) {
    if (own.port > 65535) continue;
    const std::vector<net::Listener> found = listeners_at(companion_address(own.port));
    // `binary_search` relies on `held` being in ascending order. When the holder has ended `held`
    // is empty, so no port counts as its own.
    const bool ours = !found.empty() && std::ranges::all_of(found, [&](const net::Listener& l) {
      return l.inode != 0 && std::ranges::binary_search(held, l.inode);
    });
    if (!ours) foreign.push_back(std::move(own));
  }
  return foreign;
}

Trust& Trust::instance() {
  static Trust trust;
  return trust;
}

void Trust::lose(const std::string& operator_id, unsigned port) {
  // The set doubles as the record of what was logged: a second loss for the same operator returns
  // here without another ERROR line.
  if (!lost_.insert(operator_id).second) return;
  platform::log::error(kLogTarget,
                       "Amberlode port {} of operator '{}' is not held by Velmora Central's own "
                       "database service: its services get no database address",
                       port, operator_id);
}

void Trust::trust(const Holder& holder, std::string_view main_address) {
  // Looked up before the lock: the check reads /proc for each port.
  const std::vector<amberlode::OperatorPort> foreign = foreign_ports(holder, main_address);
  std::shared_ptr<ServiceLauncher> services;
  {
    std::lock_guard lock(mutex_);
    state_ = State::Trusted;
    holder_ = holder;
    // Losses belong to the previous holder. Clearing them lets an operator get its address back
    // after a restart, and a port that is still foreign is logged again.
    lost_.clear();
    for (const amberlode::OperatorPort& port : foreign) lose(port.operator_id, port.port);
    // The weak pointer is locked only when there is something to stop, and gives null once the
    // launcher is gone.
    if (!lost_.empty()) services = services_.lock();
  }
  if (!services) return;
  std::vector<std::string> to_stop;
  {
    // Taken after `mutex_` is released, so the two locks are never nested here. Only ids are
    // collected, because the map must not be walked while services are being stopped.
    std::lock_guard lock(services->mutex);
    for (const auto& [id, running] : services->running) {
      auto op = service_database::operator_for(id);
      if (op && std::ranges::any_of(foreign, [&](const auto& p) { return p.operator_id == *op; })) {
        to_stop.push_back(id);
      }
    }
  }
  // Outside both locks: each stop may wait out a service's grace period.
  for (const std::string& id : to_stop) (void)launcher::stop(*services, id);
}

void Trust::set_unavailable() {
  std::lock_guard lock(mutex_);
  // The old holder and losses stay stored but unused, as `grant` returns before reading them in
  // this state. The next `trust` replaces both.
  state_ = State::Unavailable;
}

void Trust::watch_services(std::weak_ptr<ServiceLauncher> services) {
  std::lock_guard lock(mutex_);
  services_ = std::move(services);
}

platform::Result<Grant, std::string> Trust::grant(const std::string& operator_id, unsigned port) {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Unavailable:
      return platform::err(std::string(kUnavailable));
    // Nothing trusted yet is not an error: the launch gets a grant without an address plus the
    // reason, whereas an unavailable service refuses it.
    case State::Unchecked:
      return Grant{std::nullopt, "aucun service de base de données vérifié"};
    default:
      break;
  }
  const std::string address = companion_address(port);
  // A lost operator is refused without another look at the socket, so a port that comes back to
  // the holder stays withheld until `trust` or `reset` clears the set.
  if (!lost_.contains(operator_id) && holds(holder_, address)) return Grant{address, {}};
  lose(operator_id, port);
  return Grant{std::nullopt,
               fmt::format("le port {} de l'opérateur '{}' n'est pas celui du service de base de "
                           "données de Velmora Central",
                           port, operator_id)};
}

void Trust::reset() {
  std::lock_guard lock(mutex_);
  state_ = State::Unchecked;
  holder_ = {};
  lost_.clear();
}

}  // namespace central::service_manager::database_trust
