#include "service_manager/service_display.h"

#include "service_manager/termination.h"

#include "display/x11_setup.h"

#include <platform/log.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace central::service_manager::service_display {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Longer than the keeper's own grace for its server, so a keeper ends it before being killed.
constexpr std::chrono::milliseconds kKeeperGrace{3000};
constexpr int kBacklog = 16;
constexpr const char* kMissingServer = "Xephyr introuvable (paquet xserver-xephyr)";

std::string os_text(int code) { return std::system_category().message(code); }

int connect_to(const sockaddr_un& address, socklen_t size) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0 ? 0 : errno;
}

UniqueFd pidfd_of(pid_t pid) {
  return UniqueFd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
}

// Whether `fd` (a pidfd, or a listening socket) is readable within `timeout_ms`.
bool ended(int pidfd, int timeout_ms) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) > 0;
}

// "pid start_time", as the hub wrote it for the keeper it started.
std::optional<run_record::Record> read_keeper_record(const fs::path& folder) {
  std::ifstream in(folder / kKeeperRecord);
  run_record::Record record;
  if (!(in >> record.pid >> record.start_time) || record.pid <= 0) return std::nullopt;
  return record;
}

// Whether `record` names a live keeper: its start time, and the keeper program itself.
bool is_keeper(const run_record::Record& record, const fs::path& program) {
  if (!run_record::is_live(record)) return false;
  std::error_code ec;
  return fs::equivalent(fs::path("/proc") / std::to_string(record.pid) / "exe", program, ec) && !ec;
}

std::string socket_name(int number) { return "X" + std::to_string(number); }

// The display number of the socket in the display folder `folder` (the one name "X<n>" there).
std::optional<int> number_in(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 1 && name[0] == 'X' &&
        name.find_first_not_of("0123456789", 1) == std::string::npos) {
      return std::stoi(name.substr(1));
    }
  }
  return std::nullopt;
}

// A listening socket X<number> in the open folder `folder`, replacing the sockets there.
platform::Result<UniqueFd, int> listen_in(int folder, const fs::path& folder_path, int number) {
  if (auto old = number_in(folder_path)) {
    if (::unlinkat(folder, socket_name(*old).c_str(), 0) != 0 && errno != ENOENT) {
      return platform::err(errno);
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return platform::err(errno);
  // Through the folder's descriptor: the install folder's path may be longer than a socket's.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/X%d", folder, number);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return platform::err(errno);
  }
  return fd;
}

}  // namespace

std::optional<int> free_display_number() {
  for (int n = kFirstDisplayNumber; n < kFirstDisplayNumber + kDisplayNumbersTried; ++n) {
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    const int length =
        std::snprintf(abstract.sun_path + 1, sizeof abstract.sun_path - 1, "/tmp/.X11-unix/X%d", n);
    const int code =
        connect_to(abstract, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                    static_cast<std::size_t>(length)));
    if (code == ECONNREFUSED || code == ENOENT) return n;
  }
  return std::nullopt;
}

bool answers(std::string_view display) {
  const auto number = display::x11_setup::local_display_number(display);
  if (!number) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length =
      std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", *number);
  if (connect_to(address, sizeof address) == 0) return true;
  // The same name in the abstract namespace, where X servers on Linux also listen.
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  std::snprintf(abstract.sun_path + 1, sizeof abstract.sun_path - 1, "/tmp/.X11-unix/X%d", *number);
  return connect_to(abstract, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                     static_cast<std::size_t>(length))) == 0;
}

platform::Result<Host, std::string> find_host(const fs::path& keeper) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return platform::err(std::string("aucun affichage X"));
  }
  if (!answers(display)) {
    return platform::err(std::string("l'affichage ") + display + " ne répond pas");
  }
  std::error_code ec;
  if (!fs::is_regular_file(keeper, ec)) {
    return platform::err(std::string(kKeeperName) + " introuvable : " + keeper.string());
  }
  auto server = platform::process::find_in_path(kServerName);
  if (!server) return platform::err(std::string(kMissingServer));
  return Host{*server, keeper};
}

fs::path keeper_beside_self() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / kKeeperName;
}

platform::Result<Offer, std::string> offer(const service_folders::Folder& install) {
  auto fail = [](int code) { return platform::err("affichage : " + os_text(code)); };
  if (::mkdirat(install.fd.get(), kFolderName, 0700) != 0 && errno != EEXIST) return fail(errno);
  UniqueFd folder(
      ::openat(install.fd.get(), kFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail(errno);
  const auto number = free_display_number();
  if (!number) return platform::err(std::string("affichage : aucun numéro libre"));
  auto listener = listen_in(folder.get(), install.path / kFolderName, *number);
  if (!listener) return fail(listener.error());
  return Offer{*number, std::move(*listener), install.path / kFolderName,
               install.real / kFolderName, service_folders::identity_of(folder.get())};
}

Displays::Displays(std::optional<fs::path> keeper) : keeper_program_(std::move(keeper)) {}

Displays::~Displays() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Keepers and their servers go on with their services: a restarted hub takes them back.
  for (auto& [id, entry] : entries_) entry.keeper_child.release();
}

bool Displays::available() {
  std::lock_guard lock(mutex_);
  if (!host_) {
    host_ = find_host(keeper_program_ ? *keeper_program_ : keeper_beside_self());
    if (!*host_) {
      // No display, or one that does not answer, is the browser host's ordinary case, and a
      // program run from the build without its keeper beside it (a test's) the tests' one; a
      // missing Xephyr is a missing dependency.
      if (host_->error() == kMissingServer) {
        platform::log::warn(kLogTarget, "Services sans affichage : {}", host_->error());
      } else {
        platform::log::info(kLogTarget, "Services sans affichage : {}", host_->error());
      }
    }
  }
  return static_cast<bool>(*host_);
}

void Displays::wake() {
  if (!wake_.valid()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Displays::ensure_thread() {
  if (thread_.joinable()) return;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this] { run(); });
}

void Displays::watch(const std::string& id, Offer offer, const std::string& title,
                     const run_record::Record& service, const fs::path& install_dir) {
  Entry entry;
  entry.listener = std::move(offer.listener);
  entry.service = pidfd_of(service.pid);
  entry.folder = install_dir / kFolderName;
  entry.title = title;
  entry.record = service;
  // A pid read after the service ended could be anyone's: without its pidfd nothing is watched.
  if (!entry.service.valid() || !run_record::is_live(service)) return;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
  ensure_thread();
  wake();
}

void Displays::adopt(const std::string& id, const fs::path& install_dir, const std::string& title,
                     const run_record::Record& service) {
  const fs::path folder = install_dir / kFolderName;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || !available()) return;
  Entry entry;
  entry.service = pidfd_of(service.pid);
  if (!entry.service.valid() || !run_record::is_live(service)) return;
  entry.folder = folder;
  entry.title = title;
  entry.record = service;
  const fs::path program = keeper_program_ ? *keeper_program_ : keeper_beside_self();
  if (auto keeper = read_keeper_record(folder); keeper && is_keeper(*keeper, program)) {
    entry.keeper_pid = keeper->pid;
    entry.keeper = pidfd_of(keeper->pid);
    platform::log::info(kLogTarget, "Affichage du service '{}' repris (PID: {})", id, keeper->pid);
  } else {
    // The number the service was told at its launch, in its environment.
    const auto number = number_in(folder);
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int code = !dir.valid() ? errno : ENOENT;
    auto listener = dir.valid() && number ? listen_in(dir.get(), folder, *number)
                                          : platform::Result<UniqueFd, int>(platform::err(code));
    if (!listener) {
      platform::log::warn(kLogTarget, "Affichage du service '{}' indisponible : {}", id,
                          os_text(listener.error()));
      return;
    }
    entry.listener = std::move(*listener);
  }
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
  ensure_thread();
  wake();
}

void Displays::hand_over(const std::string& id, Entry& entry) {
  const Host& host = **host_;
  platform::process::SpawnOptions options;
  options.program = host.keeper;
  options.args = {host.server.string(), entry.title, std::to_string(entry.record.pid),
                  std::to_string(entry.record.start_time)};
  options.pass_fd = entry.listener.get();
  // Not the hub's terminal's: a Ctrl-C there ends the hub alone, and the display stays.
  options.own_process_group = true;
  auto child = platform::process::spawn(options);
  if (!child) {
    platform::log::error(kLogTarget, "Affichage du service '{}' impossible : {}", id,
                         child.error().display());
    entry.listener.reset();
    return;
  }
  entry.listener.reset();
  entry.keeper_pid = child->pid();
  entry.keeper = pidfd_of(child->pid());
  entry.keeper_child = std::move(*child);
  platform::log::info(kLogTarget, "Affichage du service '{}' démarré (PID: {})", id,
                      entry.keeper_pid);
  if (auto record = run_record::of_process(entry.keeper_pid)) {
    std::ofstream out(entry.folder / kKeeperRecord, std::ios::trunc);
    out << record->pid << ' ' << record->start_time << '\n';
  }
}

void Displays::run() {
  for (;;) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [id, entry] : entries_) {
        const int watched = entry.listener.valid() ? entry.listener.get() : entry.keeper.get();
        fds.push_back({entry.service.get(), POLLIN, 0});
        fds.push_back({watched, POLLIN, 0});
        ids.push_back(id);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    std::uint64_t count;
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = entries_.find(ids[i]);
      if (it == entries_.end()) continue;  // closed meanwhile
      Entry& entry = it->second;
      // Checked again on the entry's own descriptors: one closed meanwhile may have been reused.
      const bool service_ended = fds[1 + 2 * i].revents != 0 && ended(entry.service.get(), 0);
      const bool ready =
          fds[2 + 2 * i].revents != 0 && (entry.listener.valid() || ended(entry.keeper.get(), 0));
      if (entry.listener.valid()) {
        if (service_ended) {
          // Nothing was ever shown; the socket goes with the service.
          entries_.erase(it);
        } else if (ready) {
          hand_over(ids[i], entry);
          if (!entry.keeper.valid()) entries_.erase(it);
        }
      } else if (ready) {
        // The keeper ended (with its service, or killed): reaped when it is ours.
        if (entry.keeper_child.valid()) (void)entry.keeper_child.wait();
        platform::log::info(kLogTarget, "Affichage du service '{}' fermé", ids[i]);
        entries_.erase(it);
      }
    }
  }
}

void Displays::close(const std::string& id) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  wake();
  if (!entry.keeper.valid()) return;  // the listener closes with the entry
  termination::end_held(entry.keeper.get(), kKeeperGrace);
  if (entry.keeper_child.valid()) (void)entry.keeper_child.wait();
  platform::log::info(kLogTarget, "Affichage du service '{}' fermé", id);
}

bool Displays::has_keeper(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.keeper.valid();
}

}  // namespace central::service_manager::service_display
