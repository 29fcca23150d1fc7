#include "startup/single_instance.h"

#include <fcntl.h>
#include <platform/digest.h>
#include <platform/log.h>
#include <platform/process_facts.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "service_manager/user_folder.h"
#include "startup/amberlode_launcher.h"

namespace central::single_instance {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

constexpr std::string_view kBrowser = "browser";
constexpr std::string_view kDesktop = "desktop";
constexpr std::size_t kRecordLimit = 4096;
constexpr int kStrangePolls = 3;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// "<pid> browser <address>\n" or "<pid> desktop <application id>\n". Only a whole line counts:
// one caught half-written has no line feed yet.
std::optional<std::pair<pid_t, Running>> parse_record(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end);
  const auto first = text.find(' ');
  const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  for (char c : text.substr(0, first)) {
    if (c < '0' || c > '9' || pid > 10'000'000) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view kind = text.substr(first + 1, second - first - 1);
  const std::string value(text.substr(second + 1));
  if (pid <= 0 || value.empty()) return std::nullopt;
  if (kind == kBrowser) return std::pair{pid, Running{value, {}}};
  if (kind == kDesktop) return std::pair{pid, Running{{}, value}};
  return std::nullopt;
}

std::optional<std::pair<pid_t, Running>> read_record(int fd) {
  char buffer[kRecordLimit];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  auto record = parse_record(std::string_view(buffer, static_cast<std::size_t>(n)));
  // Left by a hub that crashed, and read before the new holder cleared it.
  if (!record || (::kill(record->first, 0) != 0 && errno == ESRCH)) return std::nullopt;
  return record;
}

// Who holds the lock on `fd`'s file, and whether it runs this program: anything that can open
// the file can take the lock and write a line, so the kernel's word is asked for both. Nothing
// while the holder cannot be told: none, or one on its way out (its program is gone before
// its descriptors, and so its lock).
struct Holder {
  pid_t pid = 0;
  bool hub = false;
};
std::optional<Holder> holder_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto pid = platform::proc::flock_holder({st.st_dev, st.st_ino});
  if (!pid) return std::nullopt;
  const auto theirs = platform::proc::executable_of(*pid);
  const auto their_namespace = platform::proc::pid_namespace(*pid);
  if (!theirs || !their_namespace) return std::nullopt;
  // The hub's program started inside a service runs in that service's PID namespace.
  return Holder{*pid, theirs == platform::proc::executable_of(::getpid()) &&
                          their_namespace == platform::proc::pid_namespace(::getpid())};
}

platform::Result<platform::UniqueFd, std::string> open_lock_file(const fs::path& file) {
  platform::UniqueFd fd(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return platform::err(system_error("cannot open the lock file"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::err(system_error("cannot read the lock file"));
  if (!S_ISREG(st.st_mode)) return platform::err(std::string("the lock file is not a file"));
  if (st.st_uid != ::geteuid()) {
    return platform::err(std::string("the lock file belongs to another account"));
  }
  // It holds a page address with its token: the owner's alone, whatever the umask.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return platform::err(system_error("cannot make the lock file private"));
  }
  return fd;
}

}  // namespace

Lock::Lock(platform::UniqueFd fd, std::string application_id)
    : fd_(std::move(fd)), application_id_(std::move(application_id)) {}

Lock::~Lock() {
  // A clean end leaves no record behind; the lock itself goes with the descriptor.
  if (fd_.valid()) (void)::ftruncate(fd_.get(), 0);
}

bool Lock::record(const std::string& address) {
  if (!fd_.valid()) return true;
  std::string line = std::to_string(::getpid()) + " ";
  line += address.empty() ? std::string(kDesktop) + " " + application_id_
                          : std::string(kBrowser) + " " + address;
  line += '\n';
  return ::ftruncate(fd_.get(), 0) == 0 &&
         ::pwrite(fd_.get(), line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

platform::Result<fs::path, std::string> lock_folder(bool installed) {
  if (installed) {
    if (auto folder = service_manager::user_folder::path()) {
      if (std::error_code ec = service_manager::user_folder::create_dirs(*folder)) {
        return platform::err("cannot make " + folder->string() + ": " + ec.message());
      }
      return *folder;
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return platform::err("no working folder: " + ec.message());
  return cwd;
}

std::string application_id_for(const fs::path& lock_file) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(lock_file, ec);
  if (ec) absolute = fs::absolute(lock_file, ec);
  return "org.velmora.central.h" + platform::sha256_hex(absolute.string()).substr(0, 16);
}

platform::Result<Claim, std::string> claim(const fs::path& folder, std::chrono::milliseconds wait) {
  const fs::path file = folder / kFileName;
  auto fd = open_lock_file(file);
  if (!fd) return platform::err(std::move(fd).error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int strange_polls = 0;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      if (::ftruncate(fd->get(), 0) != 0) {
        return platform::err(system_error("cannot clear the lock file"));
      }
      return Claim(Lock(std::move(*fd), application_id_for(file)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return platform::err(system_error("cannot lock the lock file"));
    }
    // The line is read before the holder is looked at: a line read afterwards could come from a
    // program that took the lock since.
    auto record = read_record(fd->get());
    auto holder = holder_of(fd->get());
    if (holder && !holder->hub) return Claim(HeldByOther{holder->pid});
    if (holder && record && record->first == holder->pid) {
      return Claim(std::move(record->second));
    }
    // A live line beside a holder that is not its writer (or that the kernel shows no more): a
    // hub clears the line as it takes the lock, so someone else wrote it. Seen on a few polls
    // in a row, it is not a hub passing the lock on.
    strange_polls = record ? strange_polls + 1 : 0;
    if (record &&
        (strange_polls >= kStrangePolls || std::chrono::steady_clock::now() >= deadline)) {
      return Claim(HeldByOther{record->first});
    }
    if (std::chrono::steady_clock::now() >= deadline) return Claim(StillStarting{});
    std::this_thread::sleep_for(kPollPause);
  }
}

platform::Result<Lock, Ending> take_or_hand_over() {
  const bool installed =
      amberlode_launcher::is_installed_layout(amberlode_launcher::Context::from_process());
  auto folder = lock_folder(installed);
  platform::Result<Claim, std::string> claimed =
      folder ? claim(*folder) : platform::Result<Claim, std::string>(platform::err(folder.error()));
  if (!claimed) {
    log::warn(kLogTarget, "Running without the one-hub lock: {}",
              log::escape_control(claimed.error()));
    return Lock();
  }
  if (auto* lock = std::get_if<Lock>(&*claimed)) return std::move(*lock);
  if (auto* other = std::get_if<HeldByOther>(&*claimed)) {
    std::string text = "Le verrou de Velmora Central est tenu par un autre programme : " +
                       std::to_string(other->pid);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return platform::err(Ending{1, std::move(text)});
  }
  if (auto* running = std::get_if<Running>(&*claimed)) {
    if (!running->address.empty()) {
      std::printf("Velmora Central est déjà ouvert : %s\n", running->address.c_str());
      std::fflush(stdout);
    } else if (ui::present_window(running->application_id)) {
      log::info(kLogTarget, "Velmora Central est déjà ouvert : sa fenêtre passe au premier plan.");
    } else {
      log::warn(kLogTarget,
                "Velmora Central est déjà ouvert, mais sa fenêtre n'a pas pu être montrée "
                "(pas de bus de session commun).");
    }
    return platform::err(Ending{});
  }
  log::info(kLogTarget, "Velmora Central est déjà en train de démarrer.");
  return platform::err(Ending{});
}

void attach(ui::WindowOptions& options, Lock& lock) {
  if (!lock.held()) return;
  options.application_id = lock.application_id();
  options.on_open = [&lock](const std::string& address) {
    if (!lock.record(address)) {
      log::warn(kLogTarget, "Cannot record the page for a second start: {}", std::strerror(errno));
    }
  };
}

}  // namespace central::single_instance
