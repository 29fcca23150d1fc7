/*
 * Starts a server program as a child process, decides when it can be used, and reads back what it
 * printed. The constructor picks an address, calls spawn, waits on the readiness pipe and then
 * tries connections until the address accepts; spawn prepares the environment, descriptors and
 * arguments. The methods share `pid_`: it is positive while a child is still to be reaped and goes
 * back to -1 at the reap, and kill, signal and wait_exit test it first. The output files get their
 * paths in spawn, so reading them makes sense only after it.
 */
#include "server_process.h"

#include "loopback_block.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace amberlode::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string free_loopback_address() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor closes on return, so another process can
  // take the port before the server binds it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

std::string free_loopback_block() {
  return "127.0.0.1:" + std::to_string(platform::test_support::free_loopback_block_port());
}

std::string at_offset(const std::string& main, unsigned offset) {
  return "127.0.0.1:" + std::to_string(std::stoul(main.substr(main.rfind(':') + 1)) + offset);
}

std::size_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the value in kB, and stoull skips the blanks before it: 2048 kB gives
    // 2097152.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string framed(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  // A body of 258 bytes gets the prefix 00 00 01 02.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame.append(body);
}

namespace {

bool accepts(const std::string& address) {
  asio::io_context io;
  tcp::socket socket(io);
  auto colon = address.rfind(':');
  boost::system::error_code ec;
  auto endpoints =
      tcp::resolver(io).resolve(address.substr(0, colon), address.substr(colon + 1), ec);
  // Tries the resolved endpoints in turn, so a name with an IPv6 and an IPv4 address counts as
  // accepting if either does.
  if (!ec) asio::connect(socket, endpoints, ec);
  return !ec;
}

// Where the child finds the write end of its readiness pipe.
constexpr int kReadyFd = 3;

// Until the child writes its byte, closes the pipe by ending, or `deadline` passes.
void wait_for_signal(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll does not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) {
  // A port found free can be taken by a parallel test before the server binds it: try another.
  for (int attempt = 0;; ++attempt) {
    if (options.listen_addr) {
      address_ = *options.listen_addr;
    } else {
      std::string loopback = free_loopback_address();
      address_ = options.listen_host.value_or("127.0.0.1") + loopback.substr(loopback.rfind(':'));
    }
    // The service's own signal comes after every listener it binds, companion ports included;
    // the main address answering comes before those.
    platform::UniqueFd ready = spawn(options, options.wait_ready && !options.program);
    if (!options.wait_ready) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Without a pipe (another program, or pipe2 failed) the connection attempts below decide
    // alone. Both waits share the one deadline.
    if (ready.valid()) wait_for_signal(ready.get(), deadline);
    bool exited = false;
    while (!accepts(address_)) {
      int status = 0;
      // This call reaps a child that has ended, so `pid_` must be cleared: its number may go to
      // another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("server did not start: " + errors());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) return;
    // Only a port picked here is worth another try, and only after a failed bind; attempts 0 to 4
    // make five starts at most.
    if (options.listen_addr || attempt == 4 || errors().find("Cannot bind") == std::string::npos) {
      throw std::runtime_error("server stopped at start-up: " + errors());
    }
  }
}

platform::UniqueFd ServerProcess::spawn(const ServerOptions& options, bool with_ready_signal) {
  out_path_ = options.working_dir / "server.out";
  err_path_ = options.working_dir / "server.err";

  auto given = [&](std::string_view entry) {
    for (auto& [k, v] : options.env) {
      // The '=' must follow the name directly, so an option named AB does not match an inherited
      // "ABC=1".
      if (entry.size() > k.size() && entry.starts_with(k) && entry[k.size()] == '=') return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("AMBERLODE_") || v.starts_with("NO_COLOR=") || given(v)) continue;
    env.emplace_back(v);
  }
  // Plain output unless the test sets NO_COLOR itself.
  if (!given("NO_COLOR=")) env.push_back("NO_COLOR=1");
  // A `listen_addr` that is set but empty leaves the variable out of the child's environment.
  if (!options.listen_addr || !options.listen_addr->empty()) {
    env.push_back("AMBERLODE_LISTEN_ADDR=" + address_);
  }
  if (options.data_dir) env.push_back("AMBERLODE_DATA_DIR=" + options.data_dir->string());
  if (options.log_filter) env.push_back("AMBERLODE_LOG=" + *options.log_filter);
  for (auto& [k, v] : options.env) env.push_back(k + "=" + v);
  int ends[2] = {-1, -1};
  if (with_ready_signal && !given("AMBERLODE_READY_FD=") && ::pipe2(ends, O_CLOEXEC) == 0) {
    env.push_back("AMBERLODE_READY_FD=" + std::to_string(kReadyFd));
  }
  platform::UniqueFd ready_read(ends[0]);
  platform::UniqueFd ready_write(ends[1]);
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, which must not change from here until the
  // spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (ready_write.valid()) posix_spawn_file_actions_adddup2(&actions, ready_write.get(), kReadyFd);
  // Comes after the opens, so that a relative `working_dir` in the output paths is resolved from
  // the parent's directory.
  posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  std::string program = options.program.value_or(AMBERLODE_SERVER_PATH).string();
  std::vector<std::string> args = options.args;
  std::vector<char*> argv = {program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  // `ready_write` closes here. With no write end left in the parent, a child that ends early hangs
  // up the pipe and ends the wait.
  return ready_read;
}

ServerProcess::~ServerProcess() { kill(); }

void ServerProcess::kill() {
  // A pid of -1 would make the system call signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    // On time-out `pid_` stays set, so kill can still end and reap the child.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string ServerProcess::output() const { return read_file(out_path_); }
std::string ServerProcess::errors() const { return read_file(err_path_); }

bool ServerProcess::wait_for_output(const std::string& text,
                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before checking the time, so even a zero timeout reads the file once.
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace amberlode::testing
