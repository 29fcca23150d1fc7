#include "service_manager/service_network.h"

#include "service_manager/file_io.h"
#include "service_manager/termination.h"

#include <platform/log.h>
#include <platform/process.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace central::service_manager::service_network {

namespace fs = std::filesystem;

namespace {

// The child's question and the hub's two answers.
constexpr char kAsk = '?';
constexpr char kUp = 'u';
constexpr char kDown = 'x';

// How long an ended forwarder is given after SIGTERM, and after SIGKILL.
constexpr std::chrono::milliseconds kForwarderGrace{1000};

// The forwarder's options: its namespace configured from the machine's outbound interface
// (address, routes), nothing of the machine forwarded into it, only the database port from its
// loopback to the machine's, and no gateway address that leads to the machine's loopback.
std::vector<std::string> pasta_options(const Request& request) {
  std::vector<std::string> options = {"--config-net", "--quiet", "--no-map-gw", "-t",  "none",
                                      "-u",           "none",    "-U",          "none"};
  options.push_back("-T");
  options.push_back(request.database_port ? std::to_string(*request.database_port) : "none");
  // Started by root, pasta would turn itself into nobody, who may not enter the service's user
  // namespace (root's).
  if (::geteuid() == 0) {
    options.push_back("--runas");
    options.push_back(fmt::format("{}:{}", ::geteuid(), ::getegid()));
  }
  return options;
}

// The last line `program` wrote, or its exit status.
std::string last_words(const platform::process::Output& output, std::string_view program) {
  std::string text = output.err.empty() ? output.out : output.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t newline = text.rfind('\n');
  if (newline != std::string::npos) text.erase(0, newline + 1);
  if (text.empty()) text = fmt::format("{} a échoué (code {})", program, output.exit_code);
  return text;
}

// Starts pasta on the namespaces of `pid` (as this process sees it) and gives the forwarder
// once it has set up the namespace and gone to the background. The hub opens the namespaces and
// hands them over: opening them takes a right over the process that pasta, once it has dropped
// its capabilities, may not have.
platform::Result<run_record::Record, std::string> start_pasta(const Plan& plan, pid_t pid) {
  auto open_namespace = [pid](const char* kind) {
    return platform::UniqueFd(
        ::open(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), O_RDONLY | O_CLOEXEC));
  };
  platform::UniqueFd user = open_namespace("user");
  platform::UniqueFd net = open_namespace("net");
  if (!user.valid() || !net.valid()) return platform::err(detail::os_text(errno));
  // Its pid file: a new file of ours, where the process that stays writes its pid.
  std::string pid_file = (fs::temp_directory_path() / "velmora-pasta-XXXXXX").string();
  platform::UniqueFd pid_fd(::mkostemp(pid_file.data(), O_CLOEXEC));
  if (!pid_fd.valid()) return platform::err(detail::os_text(errno));
  struct RemoveFile {
    const std::string& path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } remove_pid_file{pid_file};

  platform::process::SpawnOptions options;
  options.program = plan.pasta;
  options.args = plan.options;
  // The user namespace on its standard input, the network namespace passed on.
  options.args.insert(options.args.end(),
                      {"--userns", "/proc/self/fd/0", "--netns",
                       fmt::format("/proc/self/fd/{}", platform::process::kPassedFd),
                       "--no-netns-quit", "--pid", pid_file});
  options.pass_fd = net.get();
  const int user_fd = user.get();
  options.before_exec = [user_fd] { return ::dup2(user_fd, 0) < 0 ? errno : 0; };
  auto run = platform::process::run_capture(options);
  if (!run) return platform::err(run.error().display());
  if (run->exit_code != 0) return platform::err(last_words(*run, "pasta"));
  char text[32];
  const ssize_t n = ::pread(pid_fd.get(), text, sizeof text, 0);
  pid_t forwarder = 0;
  if (n > 0) std::from_chars(text, text + n, forwarder);
  if (forwarder <= 0) return platform::err(std::string("pasta n'a pas donné son PID"));
  auto record = run_record::of_process(forwarder);
  if (!record) return platform::err(std::string("pasta s'est arrêté aussitôt"));
  return *record;
}

// The pid of the process that sent the one byte waiting on `fd`, as this process sees it;
// nothing when the other end closed without asking.
std::optional<pid_t> read_asker(int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || byte != kAsk) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      if (credentials.pid > 0) return credentials.pid;
    }
  }
  return std::nullopt;
}

Attachment::Outcome attach(const Plan& plan) {
  Attachment::Outcome outcome;
  auto pid = read_asker(plan.hub_end.get());
  if (!pid) return outcome;
  auto started = start_pasta(plan, *pid);
  if (started) {
    outcome.forwarder = *started;
  } else {
    outcome.failure = started.error();
  }
  const char answer = started ? kUp : kDown;
  ::send(plan.hub_end.get(), &answer, 1, MSG_NOSIGNAL);
  return outcome;
}

fs::path record_file(const fs::path& install_dir) { return install_dir / kRecordName; }

}  // namespace

platform::Result<Plan, std::string> prepare(const Request& request) {
  Plan plan;
  if (request.without_network) {
    plan.unavailable = *request.without_network;
    return plan;
  }
  if (::access(request.pasta.c_str(), X_OK) != 0) {
    plan.unavailable = fmt::format("{} introuvable : installez le paquet passt",
                                   request.pasta.filename().string());
    return plan;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return platform::err(detail::os_text(errno));
  }
  plan.hub_end.reset(ends[0]);
  plan.child_end.reset(ends[1]);
  // The kernel then joins the sender's pid, in this process's PID namespace, to what it sends.
  const int on = 1;
  if (::setsockopt(plan.hub_end.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return platform::err(detail::os_text(errno));
  }
  plan.own = true;
  plan.pasta = request.pasta;
  plan.options = pasta_options(request);
  return plan;
}

int join(const Plan& plan) noexcept {
  if (!plan.own) return 0;
  const int fd = plan.child_end.get();
  if (::send(fd, &kAsk, 1, MSG_NOSIGNAL) != 1) return errno != 0 ? errno : EIO;
  pollfd answer_ready{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&answer_ready, 1, static_cast<int>(kAttachTimeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  char answer = 0;
  if (::recv(fd, &answer, 1, 0) != 1) return ENETUNREACH;
  return answer == kUp ? 0 : ENETUNREACH;
}

Attachment::Attachment(Plan& plan) : plan_(plan) {
  if (plan_.own) thread_ = std::thread([this] { outcome_ = attach(plan_); });
}

Attachment::~Attachment() { finish(); }

Attachment::Outcome Attachment::finish() {
  // The child's copy went at its exec or exit: with ours closed, a wait for a question that
  // never came ends.
  plan_.child_end.reset();
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

platform::Result<void, std::string> write_record(const fs::path& install_dir,
                                                 const run_record::Record& forwarder) {
  return detail::replace_file(record_file(install_dir), run_record::to_json(forwarder), 0600,
                              /*durable=*/false);
}

std::optional<run_record::Record> read_record(const fs::path& install_dir) {
  auto text = detail::read_text_file(record_file(install_dir));
  if (!text) return std::nullopt;
  return run_record::from_json(*text);
}

void remove_record(const fs::path& install_dir) {
  std::error_code ec;
  fs::remove(record_file(install_dir), ec);
}

void end_forwarder(const run_record::Record& forwarder) {
  if (forwarder.pid <= 0) return;
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, forwarder.pid, 0)));
  // Checked once the pidfd holds the process: the pid cannot change hands after that.
  if (pidfd.valid() && run_record::is_live(forwarder)) {
    if (termination::end_held(pidfd.get(), kForwarderGrace)) {
      platform::log::warn(kLogTarget, "Le relais réseau (PID {}) ne s'arrête pas : tué",
                          forwarder.pid);
    }
  }
}

void end_forwarder(const fs::path& install_dir, const run_record::Record& forwarder) {
  end_forwarder(forwarder);
  remove_record(install_dir);
}

fs::path outside_watch_beside_self() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / kOutsideWatchName;
}

platform::Result<void, std::string> watch_outside(const fs::path& program,
                                                  const run_record::Record& service,
                                                  const run_record::Record& forwarder) {
  platform::process::SpawnOptions options;
  options.program = program;
  options.args = {std::to_string(service.pid), std::to_string(service.start_time),
                  std::to_string(forwarder.pid), std::to_string(forwarder.start_time)};
  // It goes to the background itself: this waits for its first process alone.
  auto run = platform::process::run_capture(options);
  if (!run) return platform::err(run.error().display());
  if (run->exit_code != 0) return platform::err(last_words(*run, kOutsideWatchName));
  return {};
}

struct Watch::State {
  platform::UniqueFd service;  // pidfd of the service's first process
  platform::UniqueFd wake;     // eventfd: stop watching
  fs::path install_dir;
  run_record::Record forwarder;
  std::thread thread;
};

Watch::Watch(pid_t service_pid, fs::path install_dir, run_record::Record forwarder)
    : state_(std::make_unique<State>()) {
  state_->service.reset(static_cast<int>(::syscall(SYS_pidfd_open, service_pid, 0)));
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  state_->install_dir = std::move(install_dir);
  state_->forwarder = forwarder;
  if (!state_->service.valid() || !state_->wake.valid()) {
    // Nothing to watch it with: it ends with the stop, or at the next hub's start.
    platform::log::warn(kLogTarget, "Surveillance du relais réseau (PID {}) impossible : {}",
                        forwarder.pid, detail::os_text(errno));
    return;
  }
  State* state = state_.get();
  state_->thread = std::thread([state] {
    pollfd fds[2] = {{state->service.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
    int r;
    do {
      r = ::poll(fds, 2, -1);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && fds[1].revents == 0 && fds[0].revents != 0) {
      end_forwarder(state->install_dir, state->forwarder);
    }
  });
}

Watch::Watch() = default;

Watch::~Watch() { stop_thread(); }

Watch::Watch(Watch&& other) noexcept : state_(std::move(other.state_)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    stop_thread();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Watch::stop_thread() {
  if (!state_ || !state_->thread.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

void Watch::end() {
  if (!state_) return;
  stop_thread();
  end_forwarder(state_->install_dir, state_->forwarder);
  state_.reset();
}

}  // namespace central::service_manager::service_network
