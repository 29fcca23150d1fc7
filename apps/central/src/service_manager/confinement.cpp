#include "service_manager/confinement.h"

#include <platform/tcp_owner.h>
#include <platform/tcp_probe.h>
#include <platform/unicode.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace central::service_manager::confinement {

namespace fs = std::filesystem;
namespace landlock = platform::landlock;
namespace seccomp = platform::seccomp;

namespace {

// The Landlock ABI that scopes abstract UNIX sockets to the sandbox.
constexpr int kAbstractScopeAbi = 6;

#ifndef CLONE_NEWTIME
constexpr std::uint64_t CLONE_NEWTIME = 0x80;
#endif

constexpr std::uint64_t kCloneNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                           CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                           CLONE_NEWNET;
// clone() reads its low byte as the exit signal: the time namespace is unshare's (and clone3's).
constexpr std::uint64_t kUnshareNamespaces = kCloneNamespaces | CLONE_NEWTIME;

using seccomp::Match;
// The protocols of the AF_INET and AF_INET6 sockets a service may make: Landlock's TCP rules
// see IPPROTO_TCP sockets alone (0 picks TCP for a stream and UDP for a datagram).
constexpr std::uint64_t kInetProtocols[] = {0, IPPROTO_TCP, IPPROTO_UDP};
constexpr std::uint64_t kNetlinkProtocols[] = {NETLINK_ROUTE};
// The filter. Every call not named here is allowed: Landlock guards files and TCP, the
// namespaces and limits guard processes, and what needs a capability fails for want of one.
// Reference: the container runtimes' default seccomp profiles (moby's profiles/seccomp/
// default.json, containers-common's seccomp.json), which refuse these to an unprivileged
// container; a service needs none of them.
constexpr seccomp::Rule kFilterRules[] = {
    // First, so that a service with a display of its own can go without it (grant_display).
    // The session's sockets (bus, display, Wayland, agents, sound server, systemd) are path or
    // abstract UNIX sockets, and Landlock does not guard connect() on them. socketpair() stays.
    {"socket", EACCES, Match::ArgEquals, AF_UNIX},
    // MPTCP, SCTP and the rest would connect to and listen on any port past Landlock's TCP
    // rules. The type argument carries SOCK_NONBLOCK and SOCK_CLOEXEC, not the protocol.
    {"socket", EACCES, Match::ArgEqualsThirdNotIn, AF_INET, kInetProtocols},
    {"socket", EACCES, Match::ArgEqualsThirdNotIn, AF_INET6, kInetProtocols},
    // Name lookups read the interfaces through route netlink. The others tell every socket of
    // the machine with its owner (sock_diag), the devices' events, the audit trail.
    {"socket", EACCES, Match::ArgEqualsThirdNotIn, AF_NETLINK, kNetlinkProtocols},
    // Virtual machines' and their host's sockets, which no Landlock rule sees.
    {"socket", EACCES, Match::ArgEquals, AF_VSOCK},
    // Marks on folders it cannot open would name the files touched there (~/.ssh included).
    {"fanotify_init", EPERM},
    // Reading or steering another process of the account, the hub included.
    {"ptrace", EPERM},
    {"process_vm_readv", EPERM},
    {"process_vm_writev", EPERM},
    // The account's keyrings hold its secrets.
    {"keyctl", EPERM},
    {"add_key", EPERM},
    {"request_key", EPERM},
    // Kernel surface the runtimes close to unprivileged code: programs loaded into the kernel,
    // performance counters, page-fault handling in user space (used to win kernel races),
    // io_uring (calls that bypass this very filter).
    {"bpf", EPERM},
    {"perf_event_open", EPERM},
    {"userfaultfd", EPERM},
    {"io_uring_setup", EPERM},
    {"io_uring_enter", EPERM},
    {"io_uring_register", EPERM},
    // Mounts would change what the paths of the Landlock rules name.
    {"mount", EPERM},
    {"umount2", EPERM},
    {"pivot_root", EPERM},
    {"move_mount", EPERM},
    {"open_tree", EPERM},
    {"fsopen", EPERM},
    {"fsconfig", EPERM},
    {"fsmount", EPERM},
    {"fspick", EPERM},
    {"mount_setattr", EPERM},
    // A new namespace gives its maker every capability inside it (kernel surface that is
    // otherwise root's) and a way out of the service's PID namespace; joining one likewise.
    {"unshare", EPERM, Match::ArgAnyBitOf, kUnshareNamespaces},
    {"clone", EPERM, Match::ArgAnyBitOf, kCloneNamespaces},
    {"setns", EPERM},
    // clone3 passes its flags in memory, which a filter cannot read: ENOSYS makes the C library
    // fall back to clone, which the filter can.
    {"clone3", ENOSYS},
};
// A call through another architecture's entry (i386 on x86_64) would slip past every row.
constexpr int kForeignArchError = ENOSYS;

std::string landlock_unavailable_reason(int code) {
  switch (code) {
    case ENOSYS:
      return "noyau sans Landlock";
    case EOPNOTSUPP:
      return "Landlock désactivé dans le noyau";
    default:
      return std::system_category().message(code);
  }
}

std::string namespaces_refused_reason(Step step, int code) {
  if (step == Step::Namespaces) {
    return "correspondance des identifiants refusée : " + std::system_category().message(code);
  }
  switch (code) {
    case EPERM:
    case EACCES:
      return "espaces de noms refusés par le noyau";
    case ENOSPC:
    case EUSERS:
      return "nombre maximal d'espaces de noms atteint";
    case EINVAL:
    case ENOSYS:
      return "noyau sans espaces de noms utilisateur";
    default:
      return std::system_category().message(code);
  }
}

std::vector<std::pair<std::string, std::string>> environment(const Request& request) {
  const std::string data = platform::unicode::from_utf8_lossy(request.data_dir.string());
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", kServicePath},
      {"HOME", data},
      {"TMPDIR", platform::unicode::from_utf8_lossy(temp_dir(request.data_dir).string())},
      {"VELMORA_SERVICE_ID", request.service_id},
      {"VELMORA_DATA_DIR", data},
      {"VELMORA_PROFILE_ID", request.profile_id},
  };
  if (request.database_address)
    env.emplace_back("AMBERLODE_LISTEN_ADDR", *request.database_address);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    bool passed = name.starts_with("LC_");
    for (const char* p : kPassedVariables) passed = passed || name == p;
    if (passed) env.emplace_back(name, entry.substr(eq + 1));
  }
  return env;
}

platform::Result<landlock::Ruleset, std::string> ruleset(const Request& request,
                                                         const service_folders::Folders& folders,
                                                         int abi) {
  auto ruleset = landlock::Ruleset::create(abi, /*tcp=*/true);
  if (!ruleset) return platform::err(ruleset.error().display());
  struct Rule {
    fs::path path;
    std::uint64_t rights;
  };
  std::vector<Rule> rules;
  for (const char* folder : kSystemFolders)
    rules.push_back({folder, landlock::access::kReadExecute});
  for (const char* folder : kReadOnlyFolders)
    rules.push_back({folder, landlock::access::kReadOnly});
  for (const char* device : kDevices) rules.push_back({device, landlock::access::kDevice});
  for (const Rule& rule : rules) {
    if (auto added = ruleset->allow(rule.path, rule.rights); !added) {
      return platform::err(added.error().display());
    }
  }
  // Its own folders as they were reached: a path resolved again could meet a link of its own.
  auto own = [&](const service_folders::Folder& folder, std::uint64_t rights) {
    return ruleset->allow_opened(folder.fd.get(), rights, folder.path.string());
  };
  if (auto added = own(folders.install, landlock::access::kReadExecute); !added) {
    return platform::err(added.error().display());
  }
  if (folders.data) {
    if (auto added = own(*folders.data, landlock::access::kReadWrite); !added) {
      return platform::err(added.error().display());
    }
  }
  std::vector<std::uint16_t> ports(std::begin(kWebPorts), std::end(kWebPorts));
  if (request.database_address) {
    if (auto address = platform::net::parse_socket_address(*request.database_address)) {
      if (const std::uint16_t port = platform::net::port_of(*address); port != 0) {
        ports.push_back(port);
      }
    }
  }
  for (std::uint16_t port : ports) {
    if (auto added = ruleset->allow_connect(port); !added) {
      return platform::err(added.error().display());
    }
  }
  // Only a port the kernel picks from its ephemeral range: never one a peer of the hub looks
  // for (the market's, the database service's block, an installed hub's block below the range).
  if (auto added = ruleset->allow_bind(0); !added) return platform::err(added.error().display());
  return std::move(*ruleset);
}

// Async-signal-safe: one write of the whole text.
int write_proc(const char* path, std::string_view text) noexcept {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int code = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return code;
}

struct Quota {
  const char* path;
  std::string_view value;
};
// The per-account counts of its user namespace, written by the child while it still has its
// capabilities there (the files take writes from no one else, the service included).
constexpr Quota kQuotas[] = {
    // kMaxInotifyInstances, kMaxInotifyWatches.
    {"/proc/sys/user/max_inotify_instances", "32"},
    {"/proc/sys/user/max_inotify_watches", "8192"},
    // fanotify_init is refused by the filter; its marks count per account too.
    {"/proc/sys/user/max_fanotify_groups", "0"},
    {"/proc/sys/user/max_fanotify_marks", "0"},
    // Every namespace it needs is made by then. The filter refuses more; were a way found past
    // it, each new one still counts against the person's account (user namespaces above all,
    // which a desktop's sandboxed browsers need).
    {"/proc/sys/user/max_user_namespaces", "0"},
    {"/proc/sys/user/max_pid_namespaces", "0"},
    {"/proc/sys/user/max_mnt_namespaces", "0"},
    {"/proc/sys/user/max_ipc_namespaces", "0"},
    {"/proc/sys/user/max_net_namespaces", "0"},
    {"/proc/sys/user/max_uts_namespaces", "0"},
    {"/proc/sys/user/max_cgroup_namespaces", "0"},
    {"/proc/sys/user/max_time_namespaces", "0"},
};
static_assert(kMaxInotifyInstances == 32 && kMaxInotifyWatches == 8192, "kQuotas' texts");

// A kernel without one of these counts has no file for it; a /proc/sys mounted read only (as in
// some containers) takes none.
int write_quotas() noexcept {
  for (const Quota& quota : kQuotas) {
    const int code = write_proc(quota.path, quota.value);
    if (code != 0 && code != ENOENT && code != EROFS) return code;
  }
  return 0;
}

// The SysV shared-memory limits of its IPC namespace; as with the quotas, a /proc/sys masked or
// mounted read only (some containers) takes none.
int write_shm_limits(const Plan& plan) noexcept {
  const Quota limits[] = {{"/proc/sys/kernel/shmmax", plan.shm_max},
                          {"/proc/sys/kernel/shmall", plan.shm_all},
                          {"/proc/sys/kernel/shmmni", plan.shm_mni}};
  for (const Quota& limit : limits) {
    const int code = write_proc(limit.path, limit.value);
    if (code != 0 && code != ENOENT && code != EROFS) return code;
  }
  return 0;
}

rlim_t at_most_hard(int resource, rlim_t wanted) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return wanted;
  return current.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, current.rlim_max);
}

int fail(const Plan& plan, Step step, int code) noexcept {
  plan.failed = step;
  return code != 0 ? code : EIO;
}

}  // namespace

fs::path temp_dir(const fs::path& data_dir) { return data_dir / "tmp"; }

private_view::Request view_request(const Request& request, const service_folders::Folders& folders,
                                   const fs::path& working_dir) {
  auto own = [](const service_folders::Folder& folder) {
    return private_view::OwnFolder{folder.path, folder.real, folder.identity};
  };
  private_view::Request view{
      .system_folders = {std::begin(kSystemFolders), std::end(kSystemFolders)},
      .devices = {std::begin(kDevices), std::end(kDevices)},
      .install = own(folders.install),
      .working_dir = working_dir};
  // The paths the service is told, which the view shows it.
  view.install.path = request.install_dir;
  if (folders.data) {
    view.data = own(*folders.data);
    view.data->path = request.data_dir;
  }
  if (folders.data && folders.temp) {
    view.temp = own(*folders.temp);
    view.temp->path = temp_dir(request.data_dir);
  }
  return view;
}

std::span<const seccomp::Rule> filter_rules() { return kFilterRules; }

platform::Result<seccomp::Filter, std::string> build_filter() {
  auto filter = seccomp::Filter::build(kFilterRules, kForeignArchError);
  if (!filter) return platform::err(filter.error().display());
  return std::move(*filter);
}

std::string display_refused(const Plan& plan) {
  if (!plan.namespaces || !plan.view) return "pas de vue privée";
  // Abstract sockets live per network namespace: its own holds none of the machine's.
  if (plan.network.own) return "";
  if (!plan.ruleset) return "pas de Landlock ni de réseau privé";
  if (plan.ruleset->abi() < kAbstractScopeAbi) {
    return "Landlock " + std::to_string(plan.ruleset->abi()) +
           " ne borne pas les sockets abstraits (version 6 requise) et pas de réseau privé";
  }
  return "";
}

platform::Result<DisplayFilters, std::string> build_display_filters() {
  const std::span<const seccomp::Rule> rules = kFilterRules;
  auto open = seccomp::Filter::build(rules.subspan(1), kForeignArchError);
  if (!open) return platform::err(open.error().display());
  auto unix_only = seccomp::Filter::build(rules.first(1), kForeignArchError);
  if (!unix_only) return platform::err(unix_only.error().display());
  return DisplayFilters{std::move(*open), std::move(*unix_only)};
}

void grant_display(Plan& plan, const DisplayFilters& filters, const private_view::OwnFolder& folder,
                   const fs::path& at, const std::string& display) {
  private_view::add_hub_folder(*plan.view, folder, at);
  plan.display_needs_network = !plan.ruleset || plan.ruleset->abi() < kAbstractScopeAbi;
  plan.filter = filters.open;
  plan.unix_filter = filters.unix_only;
  plan.environment.emplace_back("DISPLAY", display);
}

platform::Result<Plan, std::string> prepare(const Request& request) {
  Plan plan;
  auto folders = service_folders::open(request.install_dir);
  if (!folders) return platform::err(std::move(folders).error());
  plan.folders = std::move(*folders);
  plan.environment = environment(request);
  // Never the hub's folder, even when the data folder could not be made.
  plan.working_dir = plan.folders.data ? request.data_dir : fs::path("/");
  plan.queue_bytes = at_most_hard(RLIMIT_MSGQUEUE, kMaxQueueBytes);
  plan.pending_signals = at_most_hard(RLIMIT_SIGPENDING, kMaxPendingSignals);
  plan.locked_bytes = at_most_hard(RLIMIT_MEMLOCK, kMaxLockedBytes);

  plan.shm_max = std::to_string(kMaxSharedMemoryBytes);
  const long page = ::sysconf(_SC_PAGESIZE);
  plan.shm_all =
      std::to_string(kMaxSharedMemoryBytes / static_cast<std::uint64_t>(page > 0 ? page : 4096));
  plan.shm_mni = std::to_string(kMaxSharedMemorySegments);

  if (request.without_namespaces) {
    plan.namespaces = false;
    plan.namespaces_unavailable = *request.without_namespaces;
    plan.view_unavailable = *request.without_namespaces;
    plan.ipc_unavailable = *request.without_namespaces;
    plan.network_unavailable = *request.without_namespaces;
  } else {
    std::optional<std::uint16_t> port;
    if (request.database_address) {
      if (auto address = platform::net::parse_socket_address(*request.database_address)) {
        port = platform::net::port_of(*address);
      }
    }
    auto network = service_network::prepare({.database_port = port,
                                             .pasta = request.pasta,
                                             .without_network = request.without_network});
    if (!network) return platform::err(network.error());
    plan.network = std::move(*network);
    plan.network_unavailable = plan.network.unavailable;
    // The ids as the hub has them: inside the new namespace they read as unmapped.
    plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    if (request.parent_user_namespace >= 0) {
      // There the hub's ids are 0; the service keeps seeing its own.
      plan.parent_user_namespace = request.parent_user_namespace;
      plan.uid_map = std::to_string(::geteuid()) + " 0 1";
      plan.gid_map = std::to_string(::getegid()) + " 0 1";
    }
    if (request.without_ipc) {
      plan.own_ipc = false;
      plan.ipc_unavailable = *request.without_ipc;
    }
    if (request.without_view) {
      plan.view_unavailable = *request.without_view;
    } else {
      plan.view = private_view::prepare(view_request(request, plan.folders, plan.working_dir));
    }
  }

  auto filter = build_filter();
  if (!filter) return platform::err(filter.error());
  plan.filter = std::move(*filter);

  if (request.without_landlock) {
    plan.landlock_unavailable = *request.without_landlock;
    return plan;
  }
  auto abi = landlock::abi_version();
  if (!abi) {
    plan.landlock_unavailable = landlock_unavailable_reason(abi.error().code);
    return plan;
  }
  const int used_abi = request.landlock_abi ? std::min(*abi, *request.landlock_abi) : *abi;
  auto rules = ruleset(request, plan.folders, used_abi);
  if (!rules) return platform::err(rules.error());
  if (!rules->handles_tcp()) plan.tcp_unavailable_abi = used_abi;
  plan.ruleset = std::move(*rules);
  return plan;
}

int apply(const Plan& plan) noexcept {
  // Namespaces. setgroups is denied first: the kernel takes a gid map from an unprivileged
  // writer only then. Its own session in both cases, so a stop can signal its process group.
  if (plan.namespaces) {
    if (int code = write_proc("/proc/self/setgroups", "deny"); code != 0) {
      return fail(plan, Step::Namespaces, code);
    }
    if (int code = write_proc("/proc/self/uid_map", plan.uid_map); code != 0) {
      return fail(plan, Step::Namespaces, code);
    }
    if (int code = write_proc("/proc/self/gid_map", plan.gid_map); code != 0) {
      return fail(plan, Step::Namespaces, code);
    }
    // The forwarder enters its namespaces from outside: it needs the id maps.
    if (int code = service_network::join(plan.network); code != 0) {
      return fail(plan, Step::Network, code);
    }
  }
  if (::setsid() < 0) return fail(plan, Step::Session, errno);
  // Owned by its user namespace: SysV objects and message queues made there are its alone.
  plan.ipc_refused = 0;
  if (plan.namespaces && plan.own_ipc) {
    if (plan.parent_user_namespace >= 0) {
      // Made before, in the services' user namespace, whose root is this account: its SysV
      // limits take a write from here (Landlock and the view keep the service from them).
      if (int code = write_shm_limits(plan); code != 0) return fail(plan, Step::Limits, code);
    } else if (::unshare(CLONE_NEWIPC) != 0) {
      plan.ipc_refused = errno;
    }
  }
  if (plan.namespaces && plan.view) {
    if (int code = private_view::enter(*plan.view); code != 0) {
      return fail(plan, Step::View, code);
    }
  }

  // Limits. The process count only inside its own user namespace: outside, it would count every
  // process of the person.
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return fail(plan, Step::Limits, errno);
  if (plan.namespaces) {
    const rlimit processes{kMaxProcesses, kMaxProcesses};
    if (::setrlimit(RLIMIT_NPROC, &processes) != 0) return fail(plan, Step::Limits, errno);
  }
  if (plan.namespaces && plan.quotas) {
    // Counted per user namespace as well, and checked against the limit of the process that
    // makes the queue or receives the signal.
    const rlimit queues{plan.queue_bytes, plan.queue_bytes};
    if (::setrlimit(RLIMIT_MSGQUEUE, &queues) != 0) return fail(plan, Step::Limits, errno);
    const rlimit signals{plan.pending_signals, plan.pending_signals};
    if (::setrlimit(RLIMIT_SIGPENDING, &signals) != 0) return fail(plan, Step::Limits, errno);
    const rlimit locked{plan.locked_bytes, plan.locked_bytes};
    if (::setrlimit(RLIMIT_MEMLOCK, &locked) != 0) return fail(plan, Step::Limits, errno);
    if (int code = write_quotas(); code != 0) return fail(plan, Step::Limits, code);
  }

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail(plan, Step::NoNewPrivileges, errno);
  }
  if (plan.filter) {
    if (int code = plan.filter->install(); code != 0) return fail(plan, Step::Filter, code);
  }
  // Without its view, any path socket of the machine would be in reach; without its network,
  // where Landlock does not scope them, the machine's abstract ones.
  const bool unix_reach_bounded =
      plan.view && plan.view->entered && (plan.network.own || !plan.display_needs_network);
  if (plan.unix_filter && !unix_reach_bounded) {
    if (int code = plan.unix_filter->install(); code != 0) return fail(plan, Step::Filter, code);
  }
  if (plan.ruleset) {
    if (plan.view && plan.view->entered) {
      if (int code = private_view::allow(*plan.view, *plan.ruleset); code != 0) {
        return fail(plan, Step::Landlock, code);
      }
    }
    if (int code = plan.ruleset->restrict_self(); code != 0) {
      return fail(plan, Step::Landlock, code);
    }
  }
  return 0;
}

namespace {

// The spawn with the service's own network when the plan has one: its forwarder attached while
// the child waits. Where the kernel refuses the network namespace or the forwarder cannot start,
// the spawn again without it.
platform::Result<platform::process::Child, platform::process::Error> spawn_with_network(
    Plan& plan, platform::process::SpawnOptions& options) {
  plan.failed = Step::None;
  if (!plan.namespaces || !plan.network.own) return platform::process::spawn(options);
  options.namespaces |= CLONE_NEWNET;
  service_network::Attachment attachment(plan.network);
  auto child = platform::process::spawn(options);
  auto attached = attachment.finish();
  plan.forwarder = attached.forwarder;
  if (child) return child;
  // Whatever went wrong, no forwarder stays for a service that does not run.
  service_network::end_forwarder(plan.forwarder);
  plan.forwarder = {};
  const bool clone_refused =
      child.error().in_clone && child.error().code != EAGAIN && child.error().code != ENOMEM;
  if (plan.failed != Step::Network && !clone_refused) return child;
  plan.network.own = false;
  plan.network_unavailable =
      plan.failed == Step::Network
          ? (attached.failure.empty() ? std::system_category().message(child.error().code)
                                      : attached.failure)
          : namespaces_refused_reason(Step::None, child.error().code);
  options.namespaces &= ~CLONE_NEWNET;
  plan.failed = Step::None;
  return platform::process::spawn(options);
}

}  // namespace

platform::Result<platform::process::Child, platform::process::Error> start(
    Plan& plan, const fs::path& program) {
  platform::process::SpawnOptions options;
  options.program = program;
  options.env = plan.environment;
  options.exact_env = true;
  options.working_dir = plan.working_dir;
  options.before_exec = [&plan] { return apply(plan); };
  options.namespaces = plan.namespaces ? CLONE_NEWUSER | CLONE_NEWPID : 0;
  if (plan.namespaces && plan.parent_user_namespace >= 0) {
    options.parent_user_namespace = plan.parent_user_namespace;
    options.parent_namespaces = plan.own_ipc ? CLONE_NEWIPC : 0;
  }
  auto child = spawn_with_network(plan, options);
  if (!child && child.error().in_parent) {
    // Under the hub's own user namespace, as without the services' one.
    plan.shared_caps_unavailable = child.error().message;
    plan.parent_user_namespace = -1;
    plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    options.parent_user_namespace = -1;
    options.parent_namespaces = 0;
    child = spawn_with_network(plan, options);
  }
  if (plan.view && plan.view->refused != private_view::Refusal::None) {
    plan.view_unavailable = private_view::refusal_reason(*plan.view);
  }
  if (plan.ipc_refused != 0) {
    plan.ipc_unavailable =
        "espace de noms IPC refusé : " + std::system_category().message(plan.ipc_refused);
  }
  if (child || !plan.namespaces) return child;
  const bool refused = child.error().in_clone || plan.failed == Step::Namespaces;
  // A clone that fails for want of memory or processes is no refusal of the namespaces.
  const int code = child.error().code;
  if (!refused || (child.error().in_clone && (code == EAGAIN || code == ENOMEM))) return child;
  plan.namespaces = false;
  plan.namespaces_unavailable = namespaces_refused_reason(plan.failed, code);
  plan.view_unavailable = plan.namespaces_unavailable;
  plan.ipc_unavailable = plan.namespaces_unavailable;
  plan.network_unavailable = plan.namespaces_unavailable;
  plan.failed = Step::None;
  // Never the services' user namespace without one of its own: there it would be root.
  plan.parent_user_namespace = -1;
  options.namespaces = 0;
  options.parent_user_namespace = -1;
  options.parent_namespaces = 0;
  return platform::process::spawn(options);
}

}  // namespace central::service_manager::confinement
