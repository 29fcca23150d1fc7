// A launched service's own view of the file system: a mount namespace whose root is a small
// tmpfs holding, at the same paths as outside, only the system's folders and /sys (read only),
// its install folder (read only), its data folder (read and write), its TMPDIR also at /tmp, a
// fresh /proc of its own PID namespace, four devices and the name-lookup file where that lies
// elsewhere. The plan is made by `prepare` in the parent (blocking, any thread); `enter` runs in
// the child between clone and exec (async-signal-safe, no allocation).
#pragma once

#include <platform/landlock.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace central::service_manager::private_view {

struct Request {
  std::vector<std::filesystem::path> system_folders;
  std::vector<std::filesystem::path> devices;
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  // Where the service starts, once in its view.
  std::filesystem::path working_dir;
  // Where it resolves outside the system folders (a local resolver's stub file under /run), that
  // one file is bound too.
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// One step of the view, run in its root with the machine's root at /oldroot.
enum class Op { MakeDir, MakeFile, Link, Bind, BindReadOnly };

struct Step {
  Op op;
  std::string source;  // Bind*: a path without links under /oldroot; Link: the link's text
  std::string target;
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
// when a later step fails, the child being unusable then.
int enter(const Plan& plan) noexcept;

// For the child once entered, before it restricts itself: the plan's rules added to `ruleset`.
// 0 or an errno value.
int allow(const Plan& plan, const platform::landlock::Ruleset& ruleset) noexcept;

// Why the kernel refused the view, in French, for the launcher's WARN line.
std::string refusal_reason(const Plan& plan);

}  // namespace central::service_manager::private_view
