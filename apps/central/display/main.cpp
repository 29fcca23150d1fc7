// velmora-display: the display keeper of one service. The hub starts it, outside the service's
// sandbox, at the service's first connection to its display, handing over the listening socket
// that the service's view shows as /tmp/.X11-unix/X0 (descriptor 3). The keeper starts the
// service's own nested X server (Xephyr, a window of the person's display titled with the
// service's name, reachable only through a cookie the keeper alone holds) and carries each
// connection of the service to it, putting that cookie in place of whatever authorization the
// service sent. The server started with the service's first connection ends with its last (its
// window closes) or when the person closes its window; the next connection starts a new one.
// The keeper ends, and its server with it, when the service's first process ends or on SIGTERM.
// It outlives the hub, so a service taken back by a restarted hub keeps its display.
//
// Usage: velmora-display XEPHYR TITLE SERVICE-PID SERVICE-START-TIME
// (the start time in clock ticks after boot, as /proc/<pid>/stat's field 22 gives it, so that a
// pid used again never stands for the service). Single-threaded; one poll loop.
#include "display/x11_setup.h"
#include "helper/held_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace x11 = central::display::x11_setup;

constexpr int kListenFd = 3;
// How long the nested server may take to say it listens (its first start compiles a keymap).
constexpr int kServerStartMs = 15000;
// The machine's display numbers its servers take, from here on: far from the few a desktop's
// own servers number from 0, so that no program looking for those meets a service's.
constexpr int kFirstServerNumber = 2000;
constexpr int kServerNumbers = 1000;
// Starts tried on free-looking numbers before the keeper gives up (another server may take one
// between the look and the start).
constexpr int kServerTries = 5;
// Bytes held for one direction of a connection before the keeper stops reading its sender.
constexpr std::size_t kMaxPending = 4 << 20;
// The grace a server gets after SIGTERM before SIGKILL.
constexpr int kServerEndMs = 2000;

// Extensions that act beyond the service's own windows or that cannot cross the keeper:
// XTEST and RECORD (synthetic input, other clients' events: there are none, but nothing needs
// them), MIT-SHM (shared memory: the service's IPC namespace is not the server's, and its
// descriptors would not pass through the keeper).
constexpr const char* kServerOptions[] = {"-nolisten",   "tcp",           "-nolisten",  "local",
                                          "-resizeable", "-no-host-grab", "-extension", "MIT-SHM",
                                          "-extension",  "XTEST",         "-extension", "RECORD",
                                          "-terminate",  "-screen",       "800x600"};

struct Pipe {
  std::string pending;  // read from one side, not yet written to the other
  bool closed = false;  // the reader saw the end
};

struct Connection {
  int client = -1;
  int server = -1;
  bool setup_done = false;
  std::string setup;  // the client's first bytes until its setup is whole
  Pipe to_server;
  Pipe to_client;
};

class Keeper {
 public:
  Keeper(std::string xephyr, std::string title)
      : xephyr_(std::move(xephyr)), title_(std::move(title)) {}

  // Runs until the service ends or a SIGTERM comes; gives the exit code.
  int run(int service_pidfd, int signals) {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({kListenFd, POLLIN, 0});
      fds.push_back({service_pidfd, POLLIN, 0});
      fds.push_back({signals, POLLIN, 0});
      for (const auto& c : connections_) {
        short client_events = 0, server_events = 0;
        if (!c->to_server.closed && c->to_server.pending.size() < kMaxPending)
          client_events |= POLLIN;
        if (!c->to_client.pending.empty()) client_events |= POLLOUT;
        if (!c->to_client.closed && c->to_client.pending.size() < kMaxPending)
          server_events |= POLLIN;
        if (!c->to_server.pending.empty()) server_events |= POLLOUT;
        fds.push_back({c->client, client_events, 0});
        fds.push_back({c->server, server_events, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents != 0) break;  // the service's first process ended
      if (fds[2].revents != 0 && !read_signals(signals)) break;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        pump(*connections_[i], fds[3 + 2 * i].revents, fds[4 + 2 * i].revents);
      }
      std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) {
        if (!finished(*c)) return false;
        ::close(c->client);
        ::close(c->server);
        return true;
      });
      if (fds[0].revents & POLLIN) accept_one();
    }
    end_server();
    return 0;
  }

 private:
  // False when the keeper is to end (SIGTERM, SIGINT); reaps an ended server.
  bool read_signals(int signals) {
    signalfd_siginfo info{};
    bool go_on = true;
    while (::read(signals, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGCHLD) {
        reap_server();
      } else {
        go_on = false;
      }
    }
    return go_on;
  }

  void reap_server() {
    if (server_pid_ <= 0) return;
    if (::waitpid(server_pid_, nullptr, WNOHANG) == server_pid_) {
      server_pid_ = -1;
      // Its window is gone: every connection to it ends, as a client of a closed display meets it.
      for (auto& c : connections_) {
        c->to_client.closed = true;
        c->to_server.closed = true;
        c->to_client.pending.clear();
        c->to_server.pending.clear();
      }
    }
  }

  static bool finished(const Connection& c) {
    return (c.to_server.closed && c.to_server.pending.empty()) ||
           (c.to_client.closed && c.to_client.pending.empty());
  }

  void accept_one() {
    const int client = ::accept4(kListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    if (server_pid_ <= 0 && !start_server()) {
      ::close(client);
      return;
    }
    const int server = connect_server();
    if (server < 0) {
      ::close(client);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->server = server;
    connections_.push_back(std::move(c));
  }

  // A free-looking number: no lock file, no socket of that number in the machine's /tmp.
  static int next_free_number(int from) {
    for (int n = from; n < kFirstServerNumber + kServerNumbers; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (::access(lock.c_str(), F_OK) != 0 && ::access(socket.c_str(), F_OK) != 0) return n;
    }
    return -1;
  }

  bool start_server() {
    int number = kFirstServerNumber - 1;
    for (int tries = 0; tries < kServerTries; ++tries) {
      number = next_free_number(number + 1);
      if (number < 0) return false;
      if (start_server(number)) return true;
    }
    return false;
  }

  bool start_server(int display) {
    if (::getrandom(cookie_.data(), cookie_.size(), 0) != static_cast<ssize_t>(cookie_.size())) {
      return false;
    }
    // The server reads its cookie from a file no one else can open: a memory file it inherits.
    const int auth = static_cast<int>(::syscall(SYS_memfd_create, "velmora-display-auth", 0));
    if (auth < 0) return false;
    const std::string entry = x11::authority_entry(cookie_);
    if (::write(auth, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
      ::close(auth);
      return false;
    }
    int ready[2];
    if (::pipe(ready) != 0) {
      ::close(auth);
      return false;
    }
    std::vector<std::string> args = {
        xephyr_, ":" + std::to_string(display),           "-displayfd", std::to_string(ready[1]),
        "-auth", "/proc/self/fd/" + std::to_string(auth), "-title",     title_};
    for (const char* option : kServerOptions) args.emplace_back(option);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t keeper = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // It ends with the keeper, however the keeper ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != keeper) ::_exit(1);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(auth);
    if (pid < 0) {
      ::close(ready[0]);
      return false;
    }
    server_pid_ = pid;
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerStartMs);
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
      end_server();
      return false;
    }
    display_ = std::atoi(number.c_str());
    return true;
  }

  int connect_server() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "/tmp/.X11-unix/X%d", display_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  void end_server() {
    if (server_pid_ <= 0) return;
    ::kill(server_pid_, SIGTERM);
    for (int waited = 0; waited < kServerEndMs; waited += 10) {
      if (::waitpid(server_pid_, nullptr, WNOHANG) == server_pid_) {
        server_pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    ::kill(server_pid_, SIGKILL);
    ::waitpid(server_pid_, nullptr, 0);
    server_pid_ = -1;
  }

  // Reads what `from` has into `pipe`; the end or an error closes that direction.
  static void fill(int from, Pipe& pipe) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n > 0) {
      pipe.pending.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      pipe.closed = true;
    }
  }

  static void drain(int to, Pipe& pipe, Pipe& other) {
    const ssize_t n = ::send(to, pipe.pending.data(), pipe.pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pipe.pending.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // The receiver is gone: nothing more goes either way.
      pipe.pending.clear();
      pipe.closed = true;
      other.closed = true;
    }
  }

  void pump(Connection& c, short client_events, short server_events) {
    if (client_events & (POLLIN | POLLHUP | POLLERR)) {
      if (c.setup_done) {
        fill(c.client, c.to_server);
      } else {
        Pipe first;
        fill(c.client, first);
        c.setup += first.pending;
        const x11::Outcome outcome = x11::rewrite(c.setup, cookie_);
        if (outcome.status == x11::Status::Done) {
          c.to_server.pending += outcome.rewritten.setup;
          c.to_server.pending += c.setup.substr(outcome.rewritten.consumed);
          c.setup.clear();
          c.setup_done = true;
        } else if (outcome.status == x11::Status::Invalid || first.closed) {
          c.to_server.closed = true;
        }
      }
    }
    if (server_events & (POLLIN | POLLHUP | POLLERR)) fill(c.server, c.to_client);
    if ((client_events & POLLOUT) && !c.to_client.pending.empty()) {
      drain(c.client, c.to_client, c.to_server);
    }
    if ((server_events & POLLOUT) && !c.to_server.pending.empty()) {
      drain(c.server, c.to_server, c.to_client);
    }
  }

  std::string xephyr_;
  std::string title_;
  x11::Cookie cookie_{};
  pid_t server_pid_ = -1;
  int display_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s XEPHYR TITLE SERVICE-PID SERVICE-START-TIME\n", argv[0]);
    return 2;
  }
  const pid_t service = static_cast<pid_t>(std::strtol(argv[3], nullptr, 10));
  const std::uint64_t started = std::strtoull(argv[4], nullptr, 10);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  const int pidfd = central::helper::hold(service, started);
  if (signals < 0 || pidfd < 0) return 1;
  ::fcntl(kListenFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kListenFd, F_SETFL, ::fcntl(kListenFd, F_GETFL) | O_NONBLOCK);
  Keeper keeper(argv[1], argv[2]);
  return keeper.run(pidfd, signals);
}
