// Child processes without a shell: an argument vector, an explicit environment (the parent's plus
// given variables, or exactly the given ones) and standard streams on the null device or captured.
// The child is a vfork-style clone, optionally into new namespaces, that runs only
// async-signal-safe steps before exec: it starts with only 0, 1 and 2 (plus 3 when the caller
// passes one on), an empty signal mask and default dispositions, and optionally a parent-death
// signal, a process group of its own and a hook.
// `Child` owns one started process; it is a move-only value used from one thread at a time.
// SIGCHLD is never touched: a child is reaped only by `Child` itself, by waitpid on its own pid.
#pragma once

#include <platform/result.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::process {

// Suffix of executable file names on this platform (".exe" on Windows).
inline constexpr std::string_view kExeSuffix = "";

// The number a passed descriptor has in the child (SpawnOptions::pass_fd).
inline constexpr int kPassedFd = 3;

enum class ErrorKind { Spawn, Pipe, Wait };

struct Error {
  ErrorKind kind;
  int code = 0;           // errno
  std::string message;    // the operating system's text for `code`
  bool in_hook = false;   // Spawn: `before_exec` gave `code`, not the start itself
  bool in_clone = false;  // Spawn: the kernel refused the clone (its namespaces, for one)
  // Spawn: the kernel refused to enter `parent_user_namespace` or to make `parent_namespaces`.
  bool in_parent = false;
  // "process: " followed by the message.
  std::string display() const;
};

// What the child's standard output or error is connected to.
enum class Stream { Null, Capture };

struct SpawnOptions {
  std::filesystem::path program;  // a path, or a bare name looked up in PATH when search_path
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program as given
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited ones
  std::optional<std::filesystem::path> working_dir;      // default: the parent's
  bool search_path = false;
  // `spawn` only: standard output and error appended to this file (created when missing)
  // instead of the null device.
  std::optional<std::filesystem::path> output_file;
  // One descriptor of ours that the child gets as kPassedFd, open across exec.
  std::optional<int> pass_fd;
  // Sent to the child when the thread that spawned it ends, however it ends (SIGKILL included);
  // 0: none. A child whose parent is already gone when this is set exits at once.
  int parent_death_signal = 0;
  // The child leads a process group of its own, so that signals sent to the parent's group (a
  // terminal's Ctrl-C) do not reach it.
  bool own_process_group = false;
  // Runs in the child just before exec, after its streams, directory and signal actions are set
  // (every signal still blocked) and before descriptors above 2 close. Async-signal-safe calls only
  // (the parent's other threads may hold any lock) and no allocation. Gives 0, or an errno value
  // that fails the spawn.
  std::function<int()> before_exec;
  // The child's environment is `env` alone: nothing of the parent's is passed on.
  bool exact_env = false;
  // CLONE_NEW* flags of the namespaces the child starts in (0: the parent's). The child of a new
  // PID namespace is its first process and sees no parent (getppid() is 0); a new user namespace
  // has no id maps until the hook writes them.
  int namespaces = 0;
  // A descriptor of a user namespace that `namespaces` are made under instead of the caller's
  // own (-1: the caller's), and CLONE_NEW* flags of namespaces made in it first and shared by the
  // child (owned by it, not by the child's own user namespace). A first clone of ours, sharing
  // the caller's memory like the child, enters it and starts the child as the caller's own
  // child (so `Child` waits for it as for any other), then ends.
  int parent_user_namespace = -1;
  int parent_namespaces = 0;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closing the handle never stops the process (it goes on running on its own); an already
  // ended child is reaped so it does not linger as a zombie.
  ~Child();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // SIGKILL, then waits for that pid. Does nothing once the child has been reaped.
  void kill();
  // The exit status (as from waitpid) once the child has ended, without blocking.
  std::optional<int> try_wait();
  bool is_running() { return valid() && !try_wait().has_value(); }
  // Blocks until the child ends; gives its raw wait status.
  Result<int, Error> wait();
  // Gives up the handle: the process goes on and is no longer ours to wait for.
  void release();

 private:
  friend Result<Child, Error> spawn(const SpawnOptions&);
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
};

// Starts the program with standard input on the null device, output and error on the null
// device or the options' output file (Spawn error with the open's errno when it cannot open).
Result<Child, Error> spawn(const SpawnOptions& options);

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs the program to its end, collecting its standard output and error (stdin on /dev/null).
Result<Output, Error> run_capture(const SpawnOptions& options);

// Every executable regular file named `name` in the folders of `path_value` (PATH syntax; an
// empty component is the current directory), one per distinct file, in PATH order.
std::vector<std::filesystem::path> find_all_in_path(std::string_view name,
                                                    std::string_view path_value);
// The one executable named `name` in PATH: nothing when there is none or more than one, so an
// ambiguous lookup never picks a file by accident.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::string_view path_value);

// The processor time (user plus system) that process `pid` has used so far, as /proc counts it
// (in clock ticks); zero when it cannot be read. For benchmarks and tests that watch a child.
std::chrono::microseconds cpu_time(pid_t pid);

}  // namespace platform::process
