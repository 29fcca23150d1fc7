// Run records: what a hub needs to recognise, after a restart, a service it started. A record
// holds the pid of the service's first process and that process's start time (field 22 of
// /proc/<pid>/stat, in clock ticks since boot): a pid alone may name a later, unrelated process,
// the pair names only the one that was started. It lives in the service's folder beside its
// data folder (which the service cannot write when confined) under a name the installer never
// takes from a package, mode 0600. Stateless; blocking file reads on the calling thread.
#pragma once

#include <platform/result.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace central::service_manager::run_record {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::run_record";

// Under the installer's reserved ".vsp-" prefix: no package can write or replace it.
inline constexpr std::string_view kFileName = ".vsp-run";

struct Record {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
  bool operator==(const Record&) const = default;
};

// What /proc/<pid>/stat tells of a process: its state letter and its start time. Nothing when
// there is no such process.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> stat_of(pid_t pid);

// The record of a process as it is now (a zombie included); nothing when there is none.
std::optional<Record> of_process(pid_t pid);

// Whether the record's process still runs: the pid exists, is not a zombie and started at the
// record's start time.
bool is_live(const Record& record);

// One line of JSON: {"pid": 4242, "start_time": 123456}.
std::string to_json(const Record& record);
// The record in `text`: an object with exactly the keys pid (1 to the largest pid_t) and
// start_time (an unsigned integer); nothing for anything else.
std::optional<Record> from_json(std::string_view text);

std::filesystem::path file_in(const std::filesystem::path& install_dir);

// Replaces the service's record in one step, mode 0600 from its creation on. Error: the system's
// text.
platform::Result<void, std::string> write(const std::filesystem::path& install_dir,
                                          const Record& record);
// The service's record; nothing when there is none or it cannot be read as one.
std::optional<Record> read(const std::filesystem::path& install_dir);
// Removes the service's record; a missing one is no error, nor is any other failure (logged).
void remove(const std::filesystem::path& install_dir);

}  // namespace central::service_manager::run_record
