#include <platform/process.h>
#include <platform/process_facts.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

extern char** environ;

namespace platform::process {

namespace {

Error make_error(ErrorKind kind, int code) {
  return Error{kind, code, std::system_category().message(code)};
}

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& extra, bool exact) {
  std::vector<std::string> out;
  for (char** e = exact ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) {
      if (key == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A descriptor moved above 2 (close-on-exec), so the child's dup2 onto 0, 1 and 2 never takes
// one source's place with another and always yields a descriptor that survives exec.
Result<UniqueFd, Error> above_standard(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return err(make_error(ErrorKind::Spawn, errno));
  return UniqueFd(moved);
}

// The programs to try, in order: the one given, or each PATH folder's file of that name as
// execvp would (an unset PATH is the C library's default one).
std::vector<std::string> exec_candidates(const SpawnOptions& options) {
  const std::string& program = options.program.native();
  if (!options.search_path || program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = folders.find(':', pos);
    std::string_view dir =
        folders.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return out;
}

// Everything the child reads, made in the parent: the child shares the parent's memory until it
// execs, so it only reads this and writes back the failure.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<char*> candidates;
  int stdio[3] = {-1, -1, -1};  // all above 2
  const char* working_dir = nullptr;
  int death_signal = 0;
  bool own_group = false;
  pid_t parent = 0;  // as the child sees it: 0 from inside a new PID namespace
  const std::function<int()>* hook = nullptr;
  int passed = -1;  // put on kPassedFd, above it
  long max_fd = 0;  // for closing without close_range
  // Written by the child when it fails before exec.
  int error = 0;
  bool in_hook = false;
  // The first clone's, when the child is made under another user namespace: what it enters and
  // makes there, the child's clone flags and stack; written back: the child's pid or the errno
  // of the step that failed.
  int parent_user_namespace = -1;
  int parent_namespaces = 0;
  unsigned long child_flags = 0;
  char* child_stack = nullptr;
  pid_t child_pid = 0;
  int parent_error = 0;
  int child_clone_error = 0;
};

// The signals set back to their default action even when ignored here.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD};

[[noreturn]] void child_fail(ChildPlan& plan, int code, bool in_hook = false) {
  plan.in_hook = in_hook;
  plan.error = code;
  ::_exit(127);
}

// The child, between clone and exec: async-signal-safe calls only.
int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) child_fail(plan, errno);
    // The parent went before the signal was armed: nobody is left to report to.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) child_fail(plan, errno);
  // Every signal arrives blocked (the parent blocked them around the clone). A handler of the
  // parent must never run here, in its memory: handled signals go back to their default first.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool reset = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    for (int d : kDefaultSignals) reset = reset || d == sig;
    if (!reset) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) child_fail(plan, errno);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fail(plan, errno);
  if (plan.hook != nullptr) {
    if (int code = (*plan.hook)(); code != 0) child_fail(plan, code, true);
  }
  // After the hook, whose own descriptors may sit where the passed one goes.
  unsigned first_closed = 3;
  if (plan.passed >= 0) {
    if (::dup2(plan.passed, kPassedFd) < 0) child_fail(plan, errno);
    first_closed = kPassedFd + 1;
  }
  // Ours are close-on-exec already; this also covers ones a library opened without.
  if (::close_range(first_closed, ~0u, 0) != 0) {
    for (long fd = first_closed; fd < plan.max_fd; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a file that cannot be run in one folder does not end the search; EACCES wins.
  int code = ENOENT;
  bool denied = false;
  for (char* candidate : plan.candidates) {
    if (candidate == nullptr) break;
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    code = errno;
    if (code == EACCES) {
      denied = true;
    } else if (code != ENOENT && code != ENOTDIR && code != ESTALE && code != ENODEV &&
               code != ETIMEDOUT) {
      break;
    }
  }
  child_fail(plan, denied && (code == ENOENT || code == ENOTDIR) ? EACCES : code);
}

// The first clone when the child is made under another user namespace. Alone in its thread group
// with file-system data of its own, it may enter that namespace (unshare could not: it shares the
// caller's memory); the child it makes there, with CLONE_PARENT, is the caller's. It shares the
// caller's descriptors too (it opens none): nothing to copy when it starts or close when it ends.
int entering_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  if (::setns(plan.parent_user_namespace, CLONE_NEWUSER) != 0) {
    plan.parent_error = errno;
    ::_exit(127);
  }
  if (plan.parent_namespaces != 0 && ::unshare(plan.parent_namespaces) != 0) {
    plan.parent_error = errno;
    ::_exit(127);
  }
  const pid_t pid =
      ::clone(&child_main, plan.child_stack, static_cast<int>(plan.child_flags), &plan);
  if (pid < 0) {
    plan.child_clone_error = errno;
    ::_exit(127);
  }
  plan.child_pid = pid;
  ::_exit(0);
}

// Each clone's stack; the parent is suspended until the child execs or exits, so one per call.
constexpr std::size_t kChildStack = 256 * 1024;

// Starts the child; `out_fd`/`err_fd` are write ends to put on 1 and 2, or -1 for /dev/null.
Result<pid_t, Error> start(const SpawnOptions& options, int out_fd, int err_fd) {
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return err(make_error(ErrorKind::Spawn, errno));
  UniqueFd stdio[3];
  const int sources[3] = {null_fd.get(), out_fd >= 0 ? out_fd : null_fd.get(),
                          err_fd >= 0 ? err_fd : null_fd.get()};
  for (int i = 0; i < 3; ++i) {
    auto moved = above_standard(sources[i]);
    if (!moved) return err(moved.error());
    stdio[i] = std::move(*moved);
  }
  // Above the number it is to take in the child, so that its dup2 there always clears
  // close-on-exec and never lands on the descriptor it copies.
  UniqueFd passed;
  if (options.pass_fd) {
    int moved = ::fcntl(*options.pass_fd, F_DUPFD_CLOEXEC, kPassedFd + 1);
    if (moved < 0) return err(make_error(ErrorKind::Spawn, errno));
    passed = UniqueFd(moved);
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.string());
  for (const auto& a : options.args) argv_texts.push_back(a);
  std::vector<std::string> env_texts = build_environment(options.env, options.exact_env);
  std::vector<std::string> candidate_texts = exec_candidates(options);

  ChildPlan plan;
  plan.argv = pointers(argv_texts);
  plan.envp = pointers(env_texts);
  plan.candidates = pointers(candidate_texts);
  for (int i = 0; i < 3; ++i) plan.stdio[i] = stdio[i].get();
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  plan.death_signal = options.parent_death_signal;
  plan.own_group = options.own_process_group;
  plan.parent = (options.namespaces & CLONE_NEWPID) != 0 ? 0 : ::getpid();
  if (options.before_exec) plan.hook = &options.before_exec;
  plan.passed = passed.valid() ? passed.get() : -1;
  plan.max_fd = std::min(::sysconf(_SC_OPEN_MAX), 65536L);

  const bool entering = options.parent_user_namespace >= 0;
  const std::size_t stack_size = entering ? 2 * kChildStack : kChildStack;
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return err(make_error(ErrorKind::Spawn, errno));
  const unsigned long child_flags =
      CLONE_VM | CLONE_VFORK | SIGCHLD | static_cast<unsigned long>(options.namespaces);
  if (entering) {
    plan.parent_user_namespace = options.parent_user_namespace;
    plan.parent_namespaces = options.parent_namespaces;
    plan.child_flags = child_flags | CLONE_PARENT;
    plan.child_stack = static_cast<char*>(stack) + kChildStack;
  }
  // No handler of ours may run in the child before it has reset them; the raw call also blocks
  // the C library's internal signals, which pthread_sigmask leaves out.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, NSIG / 8);
  // CLONE_VFORK: this thread waits until the child has exec'd or exited, so its plan is final.
  pid_t pid = entering ? ::clone(&entering_main, static_cast<char*>(stack) + stack_size,
                                 CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &plan)
                       : ::clone(&child_main, static_cast<char*>(stack) + kChildStack,
                                 static_cast<int>(child_flags), &plan);
  int clone_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, NSIG / 8);
  if (entering && pid > 0) {
    // The first clone has ended once the child exec'd or failed: reaped here, the child's pid
    // taken in its place.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (plan.parent_error != 0) {
      ::munmap(stack, stack_size);
      Error e = make_error(ErrorKind::Spawn, plan.parent_error);
      e.in_parent = true;
      return err(std::move(e));
    }
    pid = plan.child_pid > 0 ? plan.child_pid : -1;
    clone_errno = plan.child_clone_error != 0 ? plan.child_clone_error : ECHILD;
  }
  ::munmap(stack, stack_size);
  if (pid < 0) {
    Error e = make_error(ErrorKind::Spawn, clone_errno);
    e.in_clone = true;
    return err(std::move(e));
  }
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Error e = make_error(ErrorKind::Spawn, plan.error);
    e.in_hook = plan.in_hook;
    return err(std::move(e));
  }
  return pid;
}

int wait_blocking(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return errno;
  }
}

}  // namespace

std::string Error::display() const { return "process: " + message; }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (valid() && !status_) try_wait();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (valid() && !status_) try_wait();
}

void Child::kill() {
  if (!valid() || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (wait_blocking(pid_, status) == 0) {
    status_ = status;
  } else {
    status_ = -1;  // not ours to reap any more
  }
}

std::optional<int> Child::try_wait() {
  if (!valid()) return std::nullopt;
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = status;
  } else if (r < 0) {
    status_ = -1;  // ECHILD: it is gone
  }
  return status_;
}

Result<int, Error> Child::wait() {
  if (!valid()) return err(make_error(ErrorKind::Wait, ECHILD));
  if (status_) return *status_;
  int status = 0;
  if (int code = wait_blocking(pid_, status); code != 0) {
    return err(make_error(ErrorKind::Wait, code));
  }
  status_ = status;
  return status;
}

void Child::release() {
  pid_ = -1;
  status_.reset();
}

Result<Child, Error> spawn(const SpawnOptions& options) {
  UniqueFd output;
  if (options.output_file) {
    output.reset(
        ::open(options.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!output.valid()) return err(make_error(ErrorKind::Spawn, errno));
  }
  auto pid = start(options, output.get(), output.get());
  if (!pid) return err(pid.error());
  return Child(*pid);
}

Result<Output, Error> run_capture(const SpawnOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(make_error(ErrorKind::Pipe, errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err(make_error(ErrorKind::Pipe, errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  auto pid = start(options, out_write.get(), err_write.get());
  if (!pid) return err(pid.error());
  out_write.reset();
  err_write.reset();

  Output output;
  // Both pipes are drained together so a child filling one of them never blocks.
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_count = 2;
  char buffer[16384];
  while (open_count > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  if (int code = wait_blocking(*pid, status); code != 0) {
    return err(make_error(ErrorKind::Wait, code));
  }
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::vector<std::filesystem::path> find_all_in_path(std::string_view name,
                                                    std::string_view path_value) {
  std::vector<std::filesystem::path> found;
  if (name.empty() || name.find('/') != std::string_view::npos) return found;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = path_value.find(':', pos);
    std::string_view dir = path_value.substr(
        pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // The same file reached twice (a folder listed twice, /bin beside /usr/bin) is one hit.
      if (seen.emplace(st.st_dev, st.st_ino).second) found.push_back(candidate);
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return found;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::string_view path_value) {
  auto all = find_all_in_path(name, path_value);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_in_path(name, path);
}

std::chrono::microseconds cpu_time(pid_t pid) {
  // The user and system times are fields 14 and 15.
  auto fields = proc::stat_fields(pid);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!fields || fields->size() <= 12 || ticks_per_second <= 0) return {};
  long long ticks[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string& field = (*fields)[11 + i];
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks[i]);
    if (ec != std::errc() || end == field.data()) return {};
  }
  const long long user = ticks[0], system = ticks[1];
  return std::chrono::microseconds((user + system) * 1'000'000 / ticks_per_second);
}

}  // namespace platform::process
