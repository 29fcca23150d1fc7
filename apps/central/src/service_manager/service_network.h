// A launched service's network: a network namespace of its own, made at its clone inside its user
// namespace, joined to the outside by Debian's user-mode networking (`pasta`, run by the hub
// outside the sandbox). The service reaches the internet (TCP and UDP, names included) and, on its
// namespace's loopback, its own database port, forwarded to the same port on the machine's
// loopback; nothing else of the machine's loopback, no gateway mapped to it, no abstract UNIX
// socket of the machine. The forwarder lives as long as the service: the hub ends it with the
// service and, after a restart, takes it back with the service; a watch of its own, started beside
// it, ends it after a service that ends while no hub runs. `prepare` and the forwarder's
// functions block and may run on any thread; `join` runs in the child between clone and exec.
#pragma once

#include "service_manager/run_record.h"

#include <platform/result.h>
#include <platform/unique_fd.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace central::service_manager::service_network {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::service_network";

// Debian's passt package installs it here.
inline constexpr const char* kPastaProgram = "/usr/bin/pasta";

// How long the child waits for its network before its start fails.
inline constexpr std::chrono::milliseconds kAttachTimeout{10000};

// The forwarder's record beside the service's run record, under the installer's reserved prefix.
inline constexpr std::string_view kRecordName = ".vsp-net";

struct Request {
  // The one port of the machine's loopback the service reaches, at the same port of its own.
  std::optional<std::uint16_t> database_port;
  // The forwarder's program (tests: one that does not exist).
  std::filesystem::path pasta = kPastaProgram;
  // Tests only: the path of a machine without network namespaces, with this reason.
  std::optional<std::string> without_network;
};

struct Plan {
  // Whether the service's clone makes a network namespace for it.
  bool own = false;
  // Why it has none, in French, for the launcher's WARN line.
  std::string unavailable;
  std::filesystem::path pasta;
  // The forwarder's options, before the pid file and the service's pid.
  std::vector<std::string> options;
  // The child asks for its network on `child_end` (the kernel adds its pid as the hub sees it)
  // and waits for the answer; the hub reads the pid on `hub_end`.
  platform::UniqueFd hub_end;
  platform::UniqueFd child_end;
};

// The plan for `request`: without pasta (or for a test, without namespaces) a plan without a
// namespace and the reason. Error: the system's text when the hub's channel cannot be made.
platform::Result<Plan, std::string> prepare(const Request& request);

// In the child, once its id maps are written: asks the hub for its network and waits until it is
// up. Async-signal-safe. Gives 0, or ENETUNREACH when the forwarder could not start, ETIMEDOUT
// when no answer came within kAttachTimeout, another errno when the channel failed.
int join(const Plan& plan) noexcept;

// The hub's side of `join`, on a thread of its own while the spawn waits for its child: reads
// the child's pid, starts pasta on its namespaces and tells the child. Start it before the spawn,
// call `finish` once the spawn has returned.
class Attachment {
 public:
  explicit Attachment(Plan& plan);
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  struct Outcome {
    // The forwarder that runs for the service (pid 0: none was started).
    run_record::Record forwarder;
    // Why it could not start (pasta's last words); empty when it runs or none was asked for.
    std::string failure;
  };
  // Closes the hub's copy of the child's end (a child that never asked ends the wait) and gives
  // what happened.
  Outcome finish();

 private:
  Plan& plan_;
  Outcome outcome_;
  std::thread thread_;
};

// The forwarder's record, next to the service's run record (0600). Error: the system's text.
platform::Result<void, std::string> write_record(const std::filesystem::path& install_dir,
                                                 const run_record::Record& forwarder);
std::optional<run_record::Record> read_record(const std::filesystem::path& install_dir);
void remove_record(const std::filesystem::path& install_dir);

// Ends `forwarder` when it is still the process it names (SIGTERM, then SIGKILL after a short
// wait).
void end_forwarder(const run_record::Record& forwarder);
// The same, and removes its record.
void end_forwarder(const std::filesystem::path& install_dir, const run_record::Record& forwarder);

// The program that ends a forwarder once its service has ended when no hub runs
// (velmora-forwarder-watch), beside the hub.
inline constexpr const char* kOutsideWatchName = "velmora-forwarder-watch";
std::filesystem::path outside_watch_beside_self();

// Starts `program` on the service's first process and its forwarder; it outlives the hub and ends
// the forwarder once the service has ended. Error (French): why it does not watch.
platform::Result<void, std::string> watch_outside(const std::filesystem::path& program,
                                                  const run_record::Record& service,
                                                  const run_record::Record& forwarder);

// While the hub runs, ends the service's forwarder as soon as the service's first process (and so
// its PID namespace) has ended. Dropping a watch stops watching and leaves the forwarder running:
// a restarted hub takes it back with the service.
class Watch {
 public:
  Watch();
  // Watches `service_pid` (a pid the caller knows to be the service's right now).
  Watch(pid_t service_pid, std::filesystem::path install_dir, run_record::Record forwarder);
  ~Watch();
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&&) noexcept;

  // Stops watching and ends the forwarder now (the service has been stopped).
  void end();

 private:
  struct State;
  void stop_thread();
  std::unique_ptr<State> state_;
};

}  // namespace central::service_manager::service_network
