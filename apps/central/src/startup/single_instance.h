// One hub at a time for a person. A hub holds an exclusive flock() on the lock file of its folder
// (the per-user folder of an installed hub, the working folder of one run from the build) for its
// whole run, and records in it (0600) how it can be reached: its page's address in the browser
// host, its window's application id on the desktop. A later start in the same folder finds the
// lock taken and hands over to the running hub instead of starting anything. The kernel drops
// the lock with the process, so a hub that crashed never blocks the next start.
// Blocking file-system calls; call on the main thread during start-up.
#pragma once

#include <platform/result.h>
#include <platform/unique_fd.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "ui/host.h"

namespace central::single_instance {

inline constexpr const char* kLogTarget = "velmora_central::single_instance";
inline constexpr const char* kFileName = "velmora-central.lock";
// How long a second start waits for a running hub that is still starting to open its page.
inline constexpr std::chrono::seconds kWaitForRunning{60};
inline constexpr std::chrono::milliseconds kPollPause{100};

// The lock of this run. Default-constructed: holds nothing (the lock file could not be used), and
// recording does nothing. Moves, never copies; released when it goes (or the process ends).
class Lock {
 public:
  Lock() = default;
  Lock(platform::UniqueFd fd, std::string application_id);
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  ~Lock();

  bool held() const { return fd_.valid(); }
  // The window's application id, made from the lock file's path: hubs of other folders never
  // answer for this one.
  const std::string& application_id() const { return application_id_; }

  // Records how this hub is reached: the page's address, or empty for the desktop window. False
  // when the record could not be written (the next start then waits for it in vain).
  bool record(const std::string& address);

 private:
  platform::UniqueFd fd_;
  std::string application_id_;
};

// What a running hub recorded.
struct Running {
  std::string address;         // the browser host's page; empty for a desktop window
  std::string application_id;  // the desktop window's; empty for the browser host
};
// Another hub holds the lock but recorded nothing within the wait (it is still starting).
struct StillStarting {};
// The lock is held by a process that does not run this hub's program (by its file), or a
// line names a process other than the lock's holder: nothing of the file is believed.
struct HeldByOther {
  pid_t pid = 0;  // the holder's when it is not a hub, else the line's
};

using Claim = std::variant<Lock, Running, StillStarting, HeldByOther>;

// The lock file's folder: the per-user folder (made owner-only) for an installed hub when
// LOCALAPPDATA is set, else the working folder.
platform::Result<std::filesystem::path, std::string> lock_folder(bool installed);

// Takes the lock of `folder` (its file created 0600, an existing one tightened, a link refused)
// and clears the previous run's record; or, while another process holds it, waits up to `wait`
// for that process's record. The holder is found from the kernel (/proc/locks): a record is
// believed only when its pid is the holder's and the holder runs the same program file as this
// process; a holder running anything else is HeldByOther at once, and so is a line naming
// another process once the wait is over. A record left by a process that has ended is ignored;
// when the lock is released meanwhile, it is taken. Errors are English texts.
platform::Result<Claim, std::string> claim(const std::filesystem::path& folder,
                                           std::chrono::milliseconds wait = kWaitForRunning);

// The application id of the hub whose lock file is `lock_file`: "org.velmora.central.h" and 16
// hex digits of the SHA-256 of its absolute path.
std::string application_id_for(const std::filesystem::path& lock_file);

// How a start that does not run ends: its exit code, and for a failure (code 1) its text.
struct Ending {
  int exit_code = 0;
  std::string failure;
};

// The start-up step: takes this run's lock, or hands over to the running hub and tells the
// person (in the browser host: "Velmora Central est déjà ouvert : {address}" on standard
// output; on the desktop: its window comes to the front). A lock held by anything but a hub
// prints "Le verrou de Velmora Central est tenu par un autre programme : {pid}" on standard
// output. Error: how this start is to end at once (0 handed over; 1 held by another program,
// with that text). A lock file that cannot be used is a WARN line; the hub then runs without it.
platform::Result<Lock, Ending> take_or_hand_over();

// Registers the window under the lock's application id and records the page once it opens.
// `lock` must outlive the host's run.
void attach(ui::WindowOptions& options, Lock& lock);

}  // namespace central::single_instance
