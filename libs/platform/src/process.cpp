#include <platform/process.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

extern char** environ;

namespace platform::process {

namespace {

Error make_error(ErrorKind kind, int code) {
  return Error{kind, code, std::system_category().message(code)};
}

// posix_spawn's C structures with their destroy calls.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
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

// Starts the child; `out_fd`/`err_fd` are write ends to put on 1 and 2, or -1 for /dev/null.
Result<pid_t, Error> start(const SpawnOptions& options, int out_fd, int err_fd) {
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
  }
  // dup2 onto another number clears close-on-exec; onto itself too, as POSIX now asks of it.
  int first_closed = 3;
  if (options.pass_fd) {
    posix_spawn_file_actions_adddup2(&fa.actions, *options.pass_fd, kPassedFd);
    first_closed = kPassedFd + 1;
  }
  // Our descriptors are close-on-exec already; this also covers ones a library opened without.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, first_closed);

  Attributes at;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&at.attr, &empty);
  posix_spawnattr_setsigdefault(&at.attr, &defaults);
  posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.string());
  for (const auto& a : options.args) argv_texts.push_back(a);
  std::vector<std::string> env_texts = build_environment(options.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  int rc = options.search_path ? posix_spawnp(&pid, options.program.c_str(), &fa.actions, &at.attr,
                                              argv.data(), envp.data())
                               : posix_spawn(&pid, options.program.c_str(), &fa.actions, &at.attr,
                                             argv.data(), envp.data());
  if (rc != 0) return err(make_error(ErrorKind::Spawn, rc));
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  // The fields after the command name (which may hold spaces): the state is field 3, the user
  // and system times fields 14 and 15.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long user = 0, system = 0;
  fields >> user >> system;
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!fields || ticks_per_second <= 0) return {};
  return std::chrono::microseconds((user + system) * 1'000'000 / ticks_per_second);
}

}  // namespace platform::process
