// The sandbox of a launched service, as one plan built in the parent by `prepare` (blocking, any
// thread) and applied by the child through `apply` before exec. What the service gets:
// - an environment of exactly PATH, HOME (its data folder), TMPDIR (inside it), the four
//   variables of the launch (id, data folder, profile, database address when there is one), and
//   the hub's locale, time zone and proxy variables when it has them, DISPLAY with a display of
//   its own (grant_display); its data folder as working directory;
// - its own user and PID namespace (its uid and gid mapped to themselves), so that ending its
//   first process ends every process of it; where the kernel refuses them, its own session and
//   process group instead. It leads its process group either way;
// - its own IPC namespace (SysV objects, POSIX message queues) and, in its view, /dev/shm of its
//   own: no kernel object it can name is the person's or another service's; its SysV shared
//   memory held to what its /dev/shm may hold (kMaxSharedMemoryBytes) when its user namespace is
//   made under the services' one (service_manager/services_namespace.h), which also bounds what
//   all services together hold of the per-account counts;
// - its own network namespace joined to the outside by the hub's forwarder
//   (service_manager/service_network.h): the internet and its own database port, nothing else of
//   the machine's; it starts once that network is up;
// - in its namespaces, a view of the file system of its own (service_manager/private_view.h):
//   nothing of the home folder, the hub's folder or the other services exists there;
// - its folders reached without links (service_manager/service_folders.h), its view's binds and
//   Landlock rules made from what was found so;
// - limits: no core dumps; at most kMaxProcesses processes inside its user namespace; the
//   per-account counts below capped in its user namespace, so that it cannot use up the person's;
// - no new privileges, then a system-call filter (its table, with the reason of each row, in
//   confinement.cpp);
// - a Landlock ruleset at the best ABI the kernel offers: read and run the system's folders and
//   its install folder, read and write only its data folder; nothing of the hub's folder, the
//   other services or the home folder; signals and abstract UNIX sockets scoped to it (ABI 6);
//   TCP connect only to its database port and kWebPorts, TCP bind only to port 0 (an ephemeral
//   port of the kernel's choosing) (ABI 4).
#pragma once

#include "service_manager/private_view.h"
#include "service_manager/service_folders.h"
#include "service_manager/service_network.h"

#include <platform/landlock.h>
#include <platform/process.h>
#include <platform/result.h>
#include <platform/seccomp.h>

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace central::service_manager::confinement {

// Read and execute; /proc and /sys read only; the four devices read and write.
inline constexpr const char* kSystemFolders[] = {"/usr",  "/lib", "/lib64", "/bin",
                                                 "/sbin", "/etc", "/opt"};
inline constexpr const char* kReadOnlyFolders[] = {"/proc", "/sys"};
inline constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"};

// Besides its own database port, the only TCP ports a service may connect to: the web's.
inline constexpr std::uint16_t kWebPorts[] = {80, 443};

inline constexpr const char* kServicePath = "/usr/local/bin:/usr/bin:/bin";
// Taken from the hub's environment when set, with every LC_* variable.
inline constexpr const char* kPassedVariables[] = {
    "LANG",     "LANGUAGE",   "TZ",          "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
    "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",  "no_proxy"};

// Counted per user namespace, so only in the service's own one: a fork loop stops there and
// leaves the person's other processes alone. The kernel exempts root's processes from it.
inline constexpr rlim_t kMaxProcesses = 512;

// The kernel counts these per account, level by level up the user namespaces, so a service that
// took all its own namespace allows (2147483647 by default) would leave the person none. Set in
// the service's own user namespace, never above what the person has.
// inotify: the person's account has 128 instances by default; a desktop's file managers, editors
// and indexers need their share while a service holds all it may.
inline constexpr int kMaxInotifyInstances = 32;
inline constexpr int kMaxInotifyWatches = 8192;
// Bytes of POSIX message queues, a quarter of the account's default 819,200: room for two queues
// of the default shape (10 messages of 8 KiB).
inline constexpr rlim_t kMaxQueueBytes = 204800;
// Queued signals: far more than a program keeps pending, far less than the account's (thousands,
// set from the machine's memory).
inline constexpr rlim_t kMaxPendingSignals = 1024;
// Locked shared memory (SHM_LOCK, huge-page memfds), a quarter of the account's default 8 MiB;
// mlock of its own memory is held to it too.
inline constexpr rlim_t kMaxLockedBytes = 2 * 1024 * 1024;

// SysV shared memory in its own IPC namespace: in all, and for one segment, what its /dev/shm
// may hold (private_view::kSharedMemoryOptions); segments far fewer than the kernel's 4,096.
inline constexpr std::uint64_t kMaxSharedMemoryBytes = 64ull * 1024 * 1024;
inline constexpr int kMaxSharedMemorySegments = 256;

// The service's TMPDIR, inside its data folder.
std::filesystem::path temp_dir(const std::filesystem::path& data_dir);

struct Request {
  std::string service_id;
  std::filesystem::path install_dir;
  // Its install folder's "data": made there when missing, with its tmp.
  std::filesystem::path data_dir;
  std::string profile_id;
  // A numeric "address:port"; none: the service gets no AMBERLODE_LISTEN_ADDR and no database
  // port.
  std::optional<std::string> database_address;
  // Tests only: the path of a kernel without Landlock, with this reason.
  std::optional<std::string> without_landlock;
  // Tests only: Landlock at most at this ABI.
  std::optional<int> landlock_abi;
  // Tests only: the path of a kernel refusing the namespaces, with this reason.
  std::optional<std::string> without_namespaces;
  // Tests only: the path of a kernel refusing the private view, with this reason.
  std::optional<std::string> without_view;
  // Tests only: the path of a kernel refusing the IPC namespace, with this reason.
  std::optional<std::string> without_ipc;
  // A descriptor of the services' user namespace (service_manager/services_namespace.h) that its
  // own is made under, with its IPC namespace; -1: under the hub's own, as where there is none.
  int parent_user_namespace = -1;
  // Tests only: the path of a machine without a network of its own, with this reason.
  std::optional<std::string> without_network;
  // The forwarder's program (tests: one that does not exist).
  std::filesystem::path pasta = service_network::kPastaProgram;
};

// What the private view of a launch of `request` binds, the service starting in `working_dir`.
private_view::Request view_request(const Request& request, const service_folders::Folders& folders,
                                   const std::filesystem::path& working_dir);

// The step of `apply` that failed, written by the child (which shares the parent's memory until
// exec) for the parent to read once the spawn returns.
enum class Step {
  None,
  Namespaces,
  Network,
  Session,
  View,
  Limits,
  NoNewPrivileges,
  Filter,
  Landlock
};

struct Plan {
  // Held open until the service runs: its view's binds are checked against them.
  service_folders::Folders folders;
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path working_dir;
  // A new user and PID namespace, with these texts for its uid_map and gid_map.
  bool namespaces = true;
  std::string uid_map;
  std::string gid_map;
  // Its own IPC namespace, made in those namespaces; the errno when the kernel refused it, set by
  // the child.
  bool own_ipc = true;
  mutable int ipc_refused = 0;
  // Made under this user namespace (Request::parent_user_namespace), where the hub's ids are 0,
  // with its IPC namespace, whose SysV limits are these texts; -1: under the hub's own.
  int parent_user_namespace = -1;
  std::string shm_max;
  std::string shm_all;
  std::string shm_mni;
  // A network namespace of its own, made in those namespaces, and its forwarder once it runs.
  service_network::Plan network;
  run_record::Record forwarder;
  // The per-account quotas of its user namespace (off only where a benchmark compares).
  bool quotas = true;
  // kMaxQueueBytes, kMaxPendingSignals and kMaxLockedBytes, or the hub's own hard limit where
  // that is lower.
  rlim_t queue_bytes = kMaxQueueBytes;
  rlim_t pending_signals = kMaxPendingSignals;
  rlim_t locked_bytes = kMaxLockedBytes;
  // Entered inside those namespaces; none without them.
  std::optional<private_view::Plan> view;
  std::optional<platform::seccomp::Filter> filter;
  // With a display (grant_display): `filter` lets socket(AF_UNIX) through and this one refuses
  // it again, installed on top when the view could not be entered (no view: no display).
  std::optional<platform::seccomp::Filter> unix_filter;
  // Set by grant_display where Landlock does not scope abstract sockets: its own network
  // namespace alone keeps the machine's out of reach, so `unix_filter` goes on without it.
  bool display_needs_network = false;
  std::optional<platform::landlock::Ruleset> ruleset;
  // Why a layer is missing, in French, for the launcher's WARN lines: no Landlock at all; a
  // Landlock too old for TCP rules (its ABI); the namespaces refused.
  std::string landlock_unavailable;
  std::optional<int> tcp_unavailable_abi;
  std::string namespaces_unavailable;
  // Why the service sees the machine's file names (the kernel refused the view, or the
  // namespaces), set by `start`.
  std::string view_unavailable;
  // Why the service shares the account's IPC objects (the kernel refused it its own, or the
  // namespaces), set by `start`.
  std::string ipc_unavailable;
  // Why its user namespace is made under the hub's own instead of the services' one (the kernel
  // refused to enter it or to make the IPC namespace there), set by `start`.
  std::string shared_caps_unavailable;
  // Why the service shares the machine's network (no namespaces, no pasta, or the forwarder
  // failed), set by `prepare` and `start`.
  std::string network_unavailable;
  mutable Step failed = Step::None;
};

// The system-call filter of every service (built by `prepare`), and its rows.
platform::Result<platform::seccomp::Filter, std::string> build_filter();
std::span<const platform::seccomp::Rule> filter_rules();

// Why a service of this plan may not be given a display, in French; empty when it may: it has a
// view (its one path socket is the display's) and abstract UNIX sockets outside it are out of
// its reach (its own network namespace, or Landlock's scope, ABI 6). Elsewhere socket(AF_UNIX)
// stays refused, and the service gets no display.
std::string display_refused(const Plan& plan);

// The filters of a service with a display: the filter without its socket(AF_UNIX) row, and that
// row alone, installed on top when the view could not be entered. The same for every launch, so
// built once. Error: the filter's text.
struct DisplayFilters {
  platform::seccomp::Filter open;
  platform::seccomp::Filter unix_only;
};
platform::Result<DisplayFilters, std::string> build_display_filters();

// Gives the plan's service the display folder `folder` of the hub at `at` in its view, DISPLAY
// set to `display`, and `filters`.
void grant_display(Plan& plan, const DisplayFilters& filters, const private_view::OwnFolder& folder,
                   const std::filesystem::path& at, const std::string& display);

// Builds the plan. No Landlock (absent or disabled) gives a plan without ruleset and the reason;
// a Landlock older than ABI 4 one without TCP rules. Any other failure (a ruleset or filter that
// cannot be built) is an error text and nothing is to be started.
platform::Result<Plan, std::string> prepare(const Request& request);

// In the child between clone and exec, in this order: namespaces (id maps written, its network
// up, then its own session and IPC namespace, or that namespace's SysV limits where it was made
// before), the private view, limits and per-account quotas, no new privileges,
// the filter (which forbids making namespaces and mounts from then on), Landlock.
// Async-signal-safe, no allocation; gives 0 or an errno value and sets `plan.failed`.
int apply(const Plan& plan) noexcept;

// Starts `program` under the plan. When the kernel refuses the services' user namespace, starts
// it again under the hub's own and says why in `plan.shared_caps_unavailable`. When it refuses
// the namespaces (at the clone or when
// the id maps are written), starts it again without them and says why in
// `plan.namespaces_unavailable`. When it refuses the view (or the namespaces), the service starts
// without it and `plan.view_unavailable` says why; likewise the IPC namespace and
// `plan.ipc_unavailable`. When the kernel refuses its network namespace or its forwarder cannot
// start, it starts again in the machine's network and `plan.network_unavailable` says why; else
// `plan.forwarder` is the forwarder that runs for it.
platform::Result<platform::process::Child, platform::process::Error> start(
    Plan& plan, const std::filesystem::path& program);

}  // namespace central::service_manager::confinement
