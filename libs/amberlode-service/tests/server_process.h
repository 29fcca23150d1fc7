// Test support: a real amberlode-server child process on a free loopback port with its own data
// folder, its standard output and error captured to files. Killed (SIGKILL) when destroyed.
#pragma once

#include <platform/unique_fd.h>
#include <sys/types.h>
#include <temp_dir.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amberlode::testing {

// The temporary folder shared by every test target.
using platform::test_support::TempDir;

// A loopback port that was free a moment ago ("127.0.0.1:N").
std::string free_loopback_address();
// A loopback port with the eight above it (the companion operators' and the installed hub's
// market) free a moment ago, below the ephemeral range.
std::string free_loopback_block();
// The loopback address `offset` ports above the one of `main` ("127.0.0.1:N"): a companion
// operator's port beside its block's main port.
std::string at_offset(const std::string& main, unsigned offset);

// The peak resident set (VmHWM) of process `pid` in bytes; 0 when it cannot be read.
std::size_t peak_rss(pid_t pid);

// Bytes as a peer sends them for `body`: its 4-byte big-endian length, then the body.
std::string framed(std::string_view body);

struct ServerOptions {
  // Unset: amberlode-server. Another program (the hub) gets the same address and environment.
  std::optional<std::filesystem::path> program;
  std::vector<std::string> args;                         // argv[1..]
  std::optional<std::filesystem::path> data_dir;         // unset: AMBERLODE_DATA_DIR is not set
  std::optional<std::string> listen_addr;                // unset: a free loopback port
  std::optional<std::string> log_filter;                 // AMBERLODE_LOG
  std::filesystem::path working_dir;                     // also holds the captured output
  std::vector<std::pair<std::string, std::string>> env;  // replace inherited ones of the name
  bool wait_ready = true;  // wait until the service says it is ready and the address accepts
  // With listen_addr unset: the host to listen on, with a free port picked (and picked again
  // when a parallel test takes it first) as for the default.
  std::optional<std::string> listen_host;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // SIGKILL and reap.
  void kill();
  // Sends `signo` (the process is reaped by wait_exit or kill).
  void signal(int signo);
  // Waits for the process to end by itself; its exit code, or nullopt on time-out or a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // Polls the output until `text` appears in it.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  // With `with_ready_signal`, the read end of the service's readiness pipe.
  platform::UniqueFd spawn(const ServerOptions& options, bool with_ready_signal);

  std::string address_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
};

}  // namespace amberlode::testing
