// The confinement of a launched service: a Landlock ruleset at the best ABI the kernel offers
// that lets the service read and run the system's folders and its own install folder, read and
// write only its data folder (its TMPDIR lies inside), and reach nothing else: not the hub's
// current directory, not the other services, not the home folder. Signals and abstract UNIX
// sockets are scoped to the service where the ABI has them; TCP stays open. Built in the parent
// by `prepare` (blocking, any thread); the child applies it through `apply` before exec.
#pragma once

#include <platform/landlock.h>
#include <platform/result.h>

#include <filesystem>
#include <optional>
#include <string>

namespace central::service_manager::confinement {

// Read and execute; /proc and /sys read only; the four devices read and write.
inline constexpr const char* kSystemFolders[] = {"/usr",  "/lib", "/lib64", "/bin",
                                                 "/sbin", "/etc", "/opt"};
inline constexpr const char* kReadOnlyFolders[] = {"/proc", "/sys"};
inline constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"};

// The service's TMPDIR, inside its data folder.
std::filesystem::path temp_dir(const std::filesystem::path& data_dir);

// Where the kernel stands: the ruleset of a service, or why it starts unconfined.
struct Plan {
  std::optional<platform::landlock::Ruleset> ruleset;
  std::string unavailable;  // the reason, in French, when there is no ruleset
};

// Checks the kernel and builds the service's ruleset. No Landlock (absent or disabled) gives a
// plan without ruleset and its reason; any other failure is an error text (French) and nothing
// is to be started. `simulate_unavailable` (tests only) takes the no-Landlock path with that
// reason whatever the kernel offers.
platform::Result<Plan, std::string> prepare(
    const std::filesystem::path& install_dir, const std::filesystem::path& data_dir,
    const std::optional<std::string>& simulate_unavailable = std::nullopt);

// In the child between fork and exec: core dumps off, no new privileges, the ruleset applied.
// Async-signal-safe; gives 0 or an errno value.
int apply(const platform::landlock::Ruleset& ruleset) noexcept;

}  // namespace central::service_manager::confinement
