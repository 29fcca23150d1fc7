// Whether the database service at the hub's address is the hub's own, and what the hub may give
// out from it. The hub trusts a listener only when its holder is its own database service: the
// child it started (the listener's socket among that child's descriptors), or one found running
// that runs the database service's program under this account and outside every service (not in
// another user namespace, not in a service's session, carrying no more system-call filters than
// the hub). Each companion port must be held by that same process, or its operator's services get
// no database address. `Trust` is the process's one record of the trusted service: written by the
// start-up and the database service's watch, read by each launch. Checks read /proc and ask the
// kernel's socket look-up (blocking, well under a millisecond per port); safe from any thread.
#pragma once

#include "service_manager/run_record.h"

#include <amberlode/operator_ports.h>

#include <platform/result.h>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace central::service_manager {
struct ServiceLauncher;
}

namespace central::service_manager::database_trust {

inline constexpr const char* kLogTarget = "velmora_central::amberlode_launcher";

// The refusal of a launch that needs a database while the service is down or restarting.
inline constexpr std::string_view kUnavailable = "Le service de base de données est indisponible";

// The trusted process: its pid with its start time, which together name only that process.
using Holder = run_record::Record;

// "Le service de base de données à {address} n'est pas celui de Velmora Central".
std::string not_ours_text(std::string_view address);

// Trusts `child`, a database service this hub started, when the socket listening at
// `main_address` is among its descriptors. Error: not_ours_text.
platform::Result<Holder, std::string> check_started(pid_t child, std::string_view main_address);

// What a database service found already running must be.
struct Expected {
  std::filesystem::path program;        // the database service's executable
  std::vector<pid_t> service_sessions;  // sessions led by the services this hub knows
};

// Trusts the process holding the socket listening at `main_address` when it, and any other
// holder of that socket, runs `expected.program` under this process's effective uid, in this
// process's user namespace, outside the services' sessions and with no more system-call filters
// than this process. Error: not_ours_text (the reason goes to a DEBUG line).
platform::Result<Holder, std::string> check_running(std::string_view main_address,
                                                    const Expected& expected);

// Whether `holder` still runs and holds every socket listening at `address` (at least one).
bool holds(const Holder& holder, std::string_view address);

// The companion ports beside `main_address` that `holder` does not hold, in table order (ports
// past 65535 are never served and left out).
std::vector<amberlode::OperatorPort> foreign_ports(const Holder& holder,
                                                   std::string_view main_address);

// What a launch gets for a service of a companion operator.
struct Grant {
  std::optional<std::string> address;  // "127.0.0.1:<port>" when its port is the trusted one's
  std::string withheld;                // else why there is none (French, for the launch's line)
};

class Trust {
 public:
  // The one record of this process.
  static Trust& instance();

  // From now on `holder` is the database service at `main_address`. Each companion port it does
  // not hold gets one ERROR line naming the port and its operator; that operator's services get
  // no address, and those running (they would reconnect to whatever holds the port) are stopped.
  void trust(const Holder& holder, std::string_view main_address);

  // The trusted service has ended: launches that need a database are refused until trust().
  void set_unavailable();

  // The running services to stop when their operator's port is lost. Held weakly.
  void watch_services(std::weak_ptr<ServiceLauncher> services);

  // For a launch of a service of `operator_id`, whose port is `port`: the address while the
  // trusted service holds it (checked now: one ERROR line the first time it does not); none,
  // with the reason, when nothing was ever trusted or the port is lost. Error: kUnavailable.
  platform::Result<Grant, std::string> grant(const std::string& operator_id, unsigned port);

  // Back to nothing trusted; the watched services stay (tests).
  void reset();

 private:
  enum class State { Unchecked, Trusted, Unavailable };
  // Logs the lost port once; call with mutex_ held.
  void lose(const std::string& operator_id, unsigned port);

  std::mutex mutex_;
  State state_ = State::Unchecked;           // guarded by mutex_
  Holder holder_;                            // guarded by mutex_
  std::set<std::string> lost_;               // operators; guarded by mutex_
  std::weak_ptr<ServiceLauncher> services_;  // guarded by mutex_
};

}  // namespace central::service_manager::database_trust
