// A launched service's own view of the file system: a mount namespace whose root is a small
// tmpfs holding, at the same paths as outside, only the system's folders and /sys (read only),
// its install folder (read only), its data folder (read and write), its TMPDIR also at /tmp, a
// fresh /proc of its own PID namespace, four devices, a small /dev/shm of its own and the
// name-lookup file where that lies elsewhere. Its own folders are bound only when the kernel
// reaches them without a link and finds there the very folders the hub opened. The plan is made by
// `prepare` in the parent (blocking, any thread); `enter` runs in the child between clone and exec
// (async-signal-safe, no allocation).
#pragma once

#include "service_manager/service_folders.h"

#include <platform/landlock.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace central::service_manager::private_view {

// One of the service's own folders: shown at `path`, bound from `real` (a path without links).
struct OwnFolder {
  std::filesystem::path path;
  std::filesystem::path real;
  service_folders::Identity identity;
};

// The size of the service's /dev/shm: the container runtimes' default, room for a pool's shared
// buffers or a browser engine's, and a bound on what it holds of the machine's memory there.
inline constexpr const char* kSharedMemoryOptions = "size=64m,nr_inodes=16384,mode=1777";

struct Request {
  std::vector<std::filesystem::path> system_folders;
  std::vector<std::filesystem::path> devices;
  OwnFolder install;
  std::optional<OwnFolder> data;  // none: the data folder could not be made
  std::optional<OwnFolder> temp;
  // Where the service starts, once in its view.
  std::filesystem::path working_dir;
  // Where it resolves outside the system folders (a local resolver's stub file under /run), that
  // one file is bound too.
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// One step of the view, run in its root with the machine's root at /oldroot.
enum class Op { MakeDir, MakeFile, Link, Bind, BindReadOnly, SharedMemory };

struct Step {
  Op op;
  std::string source;  // Bind*: a path without links under /oldroot; Link: the link's text
  std::string target;
  // Bind* of a service's own folder: what must be found at `source`, else the view fails
  // (ESTALE); zero for the machine's folders.
  service_folders::Identity expected = {};
  bool operator==(const Step&) const = default;
};

// A Landlock rule for a mount of the view that no rule of the parent reaches: the rules sit on
// the machine's files, and a rule's search stops at the root of the mount it starts in.
struct Rule {
  std::string path;  // in the view
  std::uint64_t rights;
  bool operator==(const Rule&) const = default;
};

// Where the kernel refused the view, before anything of the machine's was hidden.
enum class Refusal { None, Namespace, Mounts, Proc };

struct Plan {
  std::vector<Step> steps;
  std::vector<Rule> rules;
  std::string working_dir;
  // Written by the child, which shares the parent's memory until it execs.
  mutable Refusal refused = Refusal::None;
  mutable int refused_code = 0;
  mutable bool entered = false;
};

// The steps for `request`: folders and devices that do not exist are left out (not every system
// has /lib64 or /opt); a system folder that is a link to inside another one stays a link.
Plan prepare(const Request& request);

// In the child, in a user namespace of its own whose id maps are written and in its own PID
// namespace. Gives 0 with `plan.entered` once the view is its root and it stands in the plan's
// working directory; 0 with `plan.refused` set when the kernel refuses a mount namespace, its
// mounts or a fresh /proc (the child then goes on seeing the machine's files); an errno value
// when a later step fails, the child being unusable then: ESTALE when a folder of the service's
// was replaced since the hub opened it, ELOOP when a link now stands on the way to it.
int enter(const Plan& plan) noexcept;

// For the child once entered, before it restricts itself: the plan's rules added to `ruleset`.
// 0 or an errno value.
int allow(const Plan& plan, const platform::landlock::Ruleset& ruleset) noexcept;

// Adds to the view, after everything else, the hub's folder `folder` bound read only at `at`:
// a service's display socket, the one path socket of the machine it reaches.
void add_hub_folder(Plan& plan, const OwnFolder& folder, const std::filesystem::path& at);

// Why the kernel refused the view, in French, for the launcher's WARN line.
std::string refusal_reason(const Plan& plan);

}  // namespace central::service_manager::private_view
