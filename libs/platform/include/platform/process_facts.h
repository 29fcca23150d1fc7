// What /proc tells of another process before it is trusted with anything: the sockets among its
// descriptors, its account, its user namespace, its session, the file it runs and the system-call
// filters it carries. Stateless; every call reads /proc afresh (blocking, never a disk); safe
// from any thread. A process that is gone, or not ours to read, gives nothing (or false).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::proc {

// Whether one of the descriptors of process `pid` is the socket `inode` (its link in
// /proc/<pid>/fd reads "socket:[inode]").
bool holds_socket(pid_t pid, std::uint64_t inode);

// The inodes of every socket among the descriptors of process `pid`, sorted; empty when it is
// gone or not ours to read.
std::vector<std::uint64_t> sockets_of(pid_t pid);

// A file as the kernel knows it: two paths name the same file when these agree.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Every process of effective uid `uid` that holds the socket `inode`, in pid order; with
// `running`, only those whose program is that file (far cheaper: the others' descriptors are
// never read, and a program elsewhere is told by its path before its file is looked at). Walks
// every process of that account: meant for a one-off search, not for each call of a hot path.
std::vector<pid_t> socket_holders(std::uint64_t inode, uid_t uid,
                                  const std::optional<std::filesystem::path>& running = {});

// The effective uid (second field of the "Uid:" line of /proc/<pid>/status).
std::optional<uid_t> effective_uid(pid_t pid);

// The inode of the process's user namespace (/proc/<pid>/ns/user).
std::optional<std::uint64_t> user_namespace(pid_t pid);

// The inode of the process's PID namespace (/proc/<pid>/ns/pid): the one it was started in,
// which a process cannot leave.
std::optional<std::uint64_t> pid_namespace(pid_t pid);

// The namespace of kind `kind` ("user", "pid", …) the process is in, as the kernel's namespace
// file system names it (/proc/<pid>/ns/<kind>): two processes share it when these agree.
std::optional<FileId> namespace_of(pid_t pid, const char* kind);

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses:
// [0] is field 3 (the state letter), [n] field n + 3. Nothing when there is no such process.
std::optional<std::vector<std::string>> stat_fields(pid_t pid);

// The process's session id (field 6 of /proc/<pid>/stat).
std::optional<pid_t> session_of(pid_t pid);

// How many system-call filters the process carries ("Seccomp_filters:" of its status); a filter
// once installed stays with the process and every child it makes.
std::optional<int> seccomp_filters(pid_t pid);

// The file at `path` (symbolic links followed).
std::optional<FileId> file_id(const std::filesystem::path& path);

// The file the process runs (/proc/<pid>/exe), even one since replaced on disk.
std::optional<FileId> executable_of(pid_t pid);

// The pid (in this process's PID namespace) of a process that took a flock() lock, exclusive or
// shared, on `file`, as /proc/locks tells it; nothing when no such lock is held or its holder is
// not visible from here. A lock whose taker has since ended, its descriptor kept by another
// process, shows no live pid.
std::optional<pid_t> flock_holder(const FileId& file);

}  // namespace platform::proc
