// Run records: what a hub needs to recognise, after a restart, a service it started. A record
// holds the pid of the service's first process, that process's start time (field 22 of
// /proc/<pid>/stat, in clock ticks since boot) and the PID and user namespaces the hub made for
// that launch (their inodes and the namespace file system's device): a pid alone may name a later,
// unrelated process; the pair names only the one that was started, and the namespaces, which no
// process can leave, prove it is the service's whatever program it runs now (an interpreter, a
// system program it went on to exec). It lives in the service's install folder, which the service
// cannot write when confined, under a name the installer never takes from a package, mode 0600.
// Stateless; blocking file reads on the calling thread.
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
  // The inode of its PID namespace; 0 in a record written before records held it.
  std::uint64_t pid_namespace = 0;
  // The inode of its user namespace and the device of both namespace files; 0 in a record
  // written before records held them (which then proves itself by the program it runs).
  std::uint64_t user_namespace = 0;
  std::uint64_t namespace_device = 0;
  bool operator==(const Record&) const = default;
};

// What /proc/<pid>/stat tells of a process: its state letter and its start time. Nothing when
// there is no such process.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> stat_of(pid_t pid);

// The record of a process as it is now (a zombie included; a namespace that cannot be read is
// left out, 0); nothing when there is none.
std::optional<Record> of_process(pid_t pid);

// Whether the record's process still runs: the pid exists, is not a zombie and started at the
// record's start time.
bool is_live(const Record& record);

// Whether the record names a process of the service (checked now): live with the record's start
// time and in the record's PID namespace, which is not this process's own (the hub made it for
// the service); then, for a record with its user namespace, in that user namespace, not this
// process's own either, whatever it runs. An older record without it (three fields) proves
// itself as those hubs read it: running `binary` itself or another file inside `install_dir` (by
// the file, not its name). A record without a PID namespace never does.
bool is_service(const Record& record, const std::filesystem::path& install_dir,
                const std::filesystem::path& binary);

// One line of JSON: {"pid": 4242, "start_time": 123456, "pid_namespace": 4026532000,
// "user_namespace": 4026532001, "namespace_device": 4}; the last two keys left out when the
// record has no user namespace, and pid_namespace too when it has no PID namespace.
std::string to_json(const Record& record);
// The record in `text`: an object with exactly the keys pid (1 to the largest pid_t),
// start_time (an unsigned integer), pid_namespace and user_namespace (positive integers) and
// namespace_device (an unsigned integer), or the first three or two alone as older hubs wrote
// them (the others 0); nothing for anything else.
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
