// Ending a service for good: SIGTERM to its first process and, when that process leads its own
// process group, to the group; up to a grace period for the first process to end; then SIGKILL
// to both. A service in its own PID namespace loses every process with its first one (the
// kernel's doing); otherwise the group is what reaches its children. Blocking on the calling
// thread (never the UI thread); safe from any thread for distinct processes.
#pragma once

#include "service_manager/run_record.h"

#include <platform/process.h>

#include <chrono>
#include <filesystem>

namespace central::service_manager::termination {

inline constexpr std::chrono::milliseconds kGracePeriod{3000};

// Ends a process the hub started and reaps it. Nothing is signalled once it has been reaped.
void end_child(platform::process::Child& child, std::chrono::milliseconds grace = kGracePeriod);

// Ends the process a run record names, which the hub did not start (it cannot wait for it and
// watches /proc instead), and returns once it has ended. Nothing is signalled unless, checked
// once the process is held by a pidfd, the record still names the service's own process
// (run_record::is_service with `install_dir` and `binary`); its group is not signalled (the
// record's process is the first of its own PID namespace, which ends with it).
void end_recorded(const run_record::Record& record, const std::filesystem::path& install_dir,
                  const std::filesystem::path& binary,
                  std::chrono::milliseconds grace = kGracePeriod);

// Ends the process `pidfd` holds (a helper the hub runs beside a service: its forwarder, its
// display's keeper): SIGTERM, up to `grace`, then SIGKILL, and returns once it has ended. True when
// it took SIGKILL. The caller reaps it where it is its child.
bool end_held(int pidfd, std::chrono::milliseconds grace);

}  // namespace central::service_manager::termination
