// Confined launch benchmark: the sandbox's cost on a service's start, layer by layer, through
// the launcher's own spawn path (confinement::prepare, then confinement::start) on
// tools/sample-service. Each round starts the service once per variant, in a rotating order, and
// ends it; only prepare plus start is timed. Variants: a plain spawn (no sandbox); Landlock file
// rules as first landed (ABI at most 3: no TCP rules, no filter, no namespaces); then with TCP
// rules, with the system-call filter, with the user and PID namespaces, and with the private
// view (the full plan, as launched); then, in the same rounds, the full plan with its filter and
// with the filter as it was before its network rows (the socket protocols and families,
// fanotify_init), in turn first.
// The variants above share the machine's network (as launches did before each service had its
// own); the full plan with a network of its own (its namespace and pasta's start) is timed
// against the same plan without, paired within rounds.
// Then, for a service of 10 and one of 2,000 files, the full plan against the same plan without
// its own IPC namespace, /dev/shm, per-account quotas and checked binds, paired within rounds,
// and the no-link walk of its folders (prepare's) timed apart.
// Prints the median of each, the filter's build apart, what the filter, TCP rules and
// namespaces add together, what the view adds to the plan without it, and what the network rows
// add (start and build, new against old). Then, apart, the check of the install folder against
// its fingerprint that every launch makes first, for services of 10 and of 2,000 files, beside
// the full launch.
// Then, a service's own display: a headless service's launch (the full plan) against the same
// launch on a hub with a display, where the service is given its display's socket, folder and
// filters, paired within rounds; and, under an Xvfb of its own when Xvfb and Xephyr are
// installed, the first window's time to show: from the launch of the windowed demo service to its
// display's window titled with its name on the person's display, with the display keeper.
// Last, the services' user namespace: what making it costs (once, at the hub's start) and the
// full plan with its service's namespaces made under it against the same plan under the hub's
// own, paired within rounds (that part alone with the argument "namespace").
#include "service_manager/confinement.h"
#include "service_manager/install_fingerprint.h"
#include "service_manager/run_record.h"
#include "service_manager/service_display.h"
#include "service_manager/service_folders.h"
#include "service_manager/service_network.h"
#include "service_manager/services_namespace.h"

#include <bench_stats.h>
#include <platform/landlock.h>
#include <platform/process.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace confinement = central::service_manager::confinement;

namespace {

constexpr int kRounds = 200;

// Launches timed in pairs, the order swapped each round so that neither side always goes first:
// `launch(true)` times one with what is measured, `launch(false)` one without.
struct Pairs {
  std::vector<double> with, without, differences;
};
template <typename Launch>
Pairs paired(int rounds, Launch launch) {
  Pairs pairs;
  for (int round = 0; round < rounds; ++round) {
    const bool with_first = round % 2 == 0;
    const double first = launch(with_first);
    const double second = launch(!with_first);
    pairs.with.push_back(with_first ? first : second);
    pairs.without.push_back(with_first ? second : first);
    pairs.differences.push_back(pairs.with.back() - pairs.without.back());
  }
  return pairs;
}
// The network rows' pairs of starts: their few microseconds lie within a start's spread.
constexpr int kPairsPerRound = 3;

enum Variant { kPlain, kFiles, kTcp, kFilter, kNamespaces, kFull, kVariants };
constexpr const char* kNames[kVariants] = {"plain spawn (no sandbox)",
                                           "Landlock files (as landed)",
                                           "+ TCP rules",
                                           "+ filter",
                                           "+ namespaces",
                                           "+ private view (full plan)"};

// The filter without the rows on socket protocols and families past AF_UNIX, nor fanotify_init.
std::vector<platform::seccomp::Rule> old_filter_rules() {
  std::vector<platform::seccomp::Rule> rules;
  for (const auto& rule : confinement::filter_rules()) {
    const std::string_view call = rule.call;
    const bool net_row = call == "fanotify_init" || (call == "socket" && rule.value != AF_UNIX) ||
                         rule.match == platform::seccomp::Match::ArgEqualsThirdNotIn;
    if (!net_row) rules.push_back(rule);
  }
  return rules;
}

platform::seccomp::Filter build_old_filter() {
  const auto rules = old_filter_rules();
  auto filter = platform::seccomp::Filter::build(rules, ENOSYS);
  if (!filter) {
    std::fprintf(stderr, "old filter: %s\n", filter.error().display().c_str());
    std::exit(1);
  }
  return std::move(*filter);
}

struct Service {
  fs::path install_dir;
  fs::path binary;
};

struct Timing {
  double total_us = 0;
  double prepare_us = 0;
};

// With `filter`, the plan's filter is that one instead (built outside the timing).
Timing launch_once(const Service& service, Variant variant,
                   const platform::seccomp::Filter* filter = nullptr) {
  confinement::Request request{.service_id = "bench",
                               .install_dir = service.install_dir,
                               .data_dir = service.install_dir / "data",
                               .profile_id = "bench",
                               .database_address = "127.0.0.1:50051"};
  request.without_network = "bench";
  if (variant == kFiles) request.landlock_abi = 3;
  // Its plan is made in prepare: only the variants that have the view pay for it.
  if (variant < kFull) request.without_view = "bench";
  const auto start = Clock::now();
  auto prepared = start;
  platform::Result<platform::process::Child, platform::process::Error> child =
      platform::err(platform::process::Error{});
  if (variant == kPlain) {
    platform::process::SpawnOptions options;
    options.program = service.binary;
    options.env = {{"VELMORA_DATA_DIR", request.data_dir.string()}};
    child = platform::process::spawn(options);
  } else {
    auto plan = confinement::prepare(request);
    if (!plan) {
      std::fprintf(stderr, "prepare failed: %s\n", plan.error().c_str());
      std::exit(1);
    }
    prepared = Clock::now();
    if (variant < kFilter) plan->filter.reset();
    if (filter != nullptr) plan->filter = *filter;
    if (variant < kNamespaces) plan->namespaces = false;
    child = confinement::start(*plan, service.binary);
    if (variant == kFull && !plan->view_unavailable.empty()) {
      std::fprintf(stderr, "no private view: %s\n", plan->view_unavailable.c_str());
      std::exit(1);
    }
  }
  const auto end = Clock::now();
  if (!child) {
    std::fprintf(stderr, "start failed: %s\n", child.error().display().c_str());
    std::exit(1);
  }
  child->kill();
  return {std::chrono::duration<double, std::micro>(end - start).count(),
          std::chrono::duration<double, std::micro>(prepared - start).count()};
}

// One launch of the full plan; with `bare`, without the service's own IPC namespace, /dev/shm,
// quotas and the identity checks of its binds.
double launch_full(const Service& service, bool bare) {
  confinement::Request request{.service_id = "bench",
                               .install_dir = service.install_dir,
                               .data_dir = service.install_dir / "data",
                               .profile_id = "bench",
                               .database_address = "127.0.0.1:50051",
                               .without_network = "bench"};
  const auto start = Clock::now();
  auto plan = confinement::prepare(request);
  if (!plan) {
    std::fprintf(stderr, "prepare failed: %s\n", plan.error().c_str());
    std::exit(1);
  }
  if (bare) {
    namespace view = central::service_manager::private_view;
    plan->own_ipc = false;
    plan->quotas = false;
    auto& steps = plan->view->steps;
    std::erase_if(steps, [](const view::Step& s) { return s.op == view::Op::SharedMemory; });
    for (auto& step : steps) step.expected = {};
    std::erase_if(plan->view->rules, [](const view::Rule& r) { return r.path == "/dev/shm"; });
  }
  auto child = confinement::start(*plan, service.binary);
  const auto end = Clock::now();
  if (!child || !plan->view_unavailable.empty() || !plan->ipc_unavailable.empty()) {
    std::fprintf(stderr, "full start failed\n");
    std::exit(1);
  }
  child->kill();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// One launch of the full plan, with a network of its own or in the machine's, its user namespace
// made under `parent` (-1: the hub's own); its forwarder is ended with it, outside the timing.
double launch_network(const Service& service, bool own, int parent = -1) {
  confinement::Request request{.service_id = "bench",
                               .install_dir = service.install_dir,
                               .data_dir = service.install_dir / "data",
                               .profile_id = "bench",
                               .database_address = "127.0.0.1:50051",
                               .parent_user_namespace = parent};
  if (!own) request.without_network = "bench";
  const auto start = Clock::now();
  auto plan = confinement::prepare(request);
  if (!plan) {
    std::fprintf(stderr, "prepare failed: %s\n", plan.error().c_str());
    std::exit(1);
  }
  auto child = confinement::start(*plan, service.binary);
  const auto end = Clock::now();
  if (!child || !plan->view_unavailable.empty() || !plan->ipc_unavailable.empty() ||
      !plan->shared_caps_unavailable.empty() || (own && !plan->network_unavailable.empty())) {
    std::fprintf(stderr, "start failed: %s %s\n", plan->shared_caps_unavailable.c_str(),
                 plan->network_unavailable.c_str());
    std::exit(1);
  }
  child->kill();
  if (plan->forwarder.pid > 0) {
    central::service_manager::service_network::end_forwarder(service.install_dir, plan->forwarder);
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void services_namespace_cost(const Service& service) {
  namespace services_namespace = central::service_manager::services_namespace;
  const auto totals = services_namespace::for_services();
  std::vector<double> makes;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    if (!services_namespace::make(totals)) std::exit(1);
    makes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  auto parent = services_namespace::make(totals);
  if (!parent) {
    std::fprintf(stderr, "services' namespace: %s\n", parent.error().c_str());
    std::exit(1);
  }
  const Pairs p = paired(kRounds, [&](bool nested) {
    return launch_network(service, false, nested ? parent->get() : -1);
  });
  std::printf(
      "Services' user namespace: made in %.1f us (median of 50, once at the hub's start); full "
      "launch under it %.1f us against %.1f us under the hub's own (x%.3f); it adds %.1f us "
      "(median difference within %d pairs)\n",
      bench::median(makes), bench::median(p.with), bench::median(p.without),
      bench::median(p.with) / bench::median(p.without), bench::median(p.differences), kRounds);
}

// Pairs of launches, few: pasta's start takes tens of milliseconds on a busy machine.
constexpr int kNetworkRounds = 40;

void own_network(const Service& service) {
  if (::access(central::service_manager::service_network::kPastaProgram, X_OK) != 0) {
    std::printf("Own network: no pasta on this machine, nothing to compare\n");
    return;
  }
  const Pairs p = paired(kNetworkRounds, [&](bool own) { return launch_network(service, own); });
  std::printf(
      "Own network (full plan, median of %d pairs within rounds): %.1f us against %.1f us in "
      "the machine's network (x%.2f); it adds %.1f us per launch (median difference; goal: < "
      "20000 us)\n",
      kNetworkRounds, bench::median(p.with), bench::median(p.without),
      bench::median(p.with) / bench::median(p.without), bench::median(p.differences));
}

// A service of `files` files (the binary among them) under `root`, its folders outside /tmp as an
// installed hub's are.
Service make_service(const fs::path& root, const std::string& name, int files) {
  Service service{root / name, root / name / "bin" / "sample-service"};
  fs::create_directories(service.binary.parent_path());
  fs::copy_file(SAMPLE_SERVICE_PATH, service.binary);
  for (int i = 1; i < files; ++i) {
    const fs::path file =
        service.install_dir / "share" / std::to_string(i % 20) / ("f" + std::to_string(i));
    fs::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  return service;
}

void own_folders_ipc_and_quotas() {
  char pattern[] = "/var/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  const fs::path root = pattern;
  std::printf("Own folders, IPC and quotas (full plan, median of %d pairs within rounds):\n",
              kRounds);
  for (int files : {10, 2000}) {
    const Service service = make_service(root, "s" + std::to_string(files), files);
    const Pairs p = paired(kRounds, [&](bool full) { return launch_full(service, !full); });
    std::vector<double> walks;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      if (!central::service_manager::service_folders::open(service.install_dir)) std::exit(1);
      walks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double walk = bench::median(walks);
    std::printf(
        "  %4d files: %8.1f us against %8.1f us without them (x%.3f); they add %.1f us (median "
        "difference) + %.1f us for the folder walk = %.1f us (goal: < %d us)\n",
        files, bench::median(p.with), bench::median(p.without),
        bench::median(p.with) / bench::median(p.without), bench::median(p.differences), walk,
        bench::median(p.differences) + walk, files <= 10 ? 1000 : 5000);
  }
  fs::remove_all(root);
}

// An install folder of `files` files: the program, a manifest, and the rest spread over
// folders of at most 100, with a data folder the check leaves out. Fingerprinted as installed.
fs::path make_install_folder(const fs::path& at, int files) {
  fs::create_directories(at / "bin");
  fs::create_directories(confinement::temp_dir(at / "data"));
  fs::copy_file(SAMPLE_SERVICE_PATH, at / "bin" / "sample-service");
  std::FILE* manifest = std::fopen((at / "service.manifest.json").c_str(), "w");
  if (manifest != nullptr) {
    std::fputs("{\"id\": \"bench\"}\n", manifest);
    std::fclose(manifest);
  }
  for (int i = 0; i < files - 2; ++i) {
    const fs::path folder = at / "share" / ("part" + std::to_string(i / 100));
    fs::create_directories(folder);
    std::FILE* f = std::fopen((folder / ("file" + std::to_string(i) + ".txt")).c_str(), "w");
    if (f == nullptr) break;
    std::fprintf(f, "file %d\n", i);
    std::fclose(f);
  }
  if (auto recorded = central::service_manager::install_fingerprint::record(at); !recorded) {
    std::fprintf(stderr, "fingerprint: %s\n", recorded.error().c_str());
    std::exit(1);
  }
  return at;
}

// The floor of a check on this machine: one look (fstatat, no link followed) at each entry of
// the folder at `at`, from descriptors of its folders opened beforehand, on one thread.
double looks_only_us(const fs::path& at) {
  std::map<fs::path, int> folders;
  std::vector<std::pair<int, std::string>> entries;
  for (const auto& e : fs::recursive_directory_iterator(at)) {
    auto [it, added] = folders.try_emplace(e.path().parent_path(), -1);
    if (added) it->second = ::open(it->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    entries.emplace_back(it->second, e.path().filename().string());
  }
  const auto start = Clock::now();
  struct stat st;
  for (const auto& [fd, name] : entries) ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  for (const auto& [path, fd] : folders) ::close(fd);
  return us;
}

// What the install folder's check adds to a launch, by folder size, against `full_launch_us`
// (the median full launch above), and beside the bare looks at the same files.
void measure_install_check(const fs::path& root, double full_launch_us) {
  namespace install_fingerprint = central::service_manager::install_fingerprint;
  constexpr int kSizes[] = {10, 2000};
  constexpr double kGoalsUs[] = {1000, 5000};
  fs::path folders[2];
  std::vector<double> checks[2];
  std::vector<double> looks[2];
  for (int k = 0; k < 2; ++k) {
    folders[k] =
        make_install_folder(root / ("fingerprint-" + std::to_string(kSizes[k])), kSizes[k]);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const int k = (round + i) % 2;
      const auto start = Clock::now();
      const auto state = install_fingerprint::check(folders[k]);
      checks[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      looks[k].push_back(looks_only_us(folders[k]));
      if (state != install_fingerprint::State::Unchanged) {
        std::fprintf(stderr, "the folder of %d files reads as changed\n", kSizes[k]);
        std::exit(1);
      }
    }
  }
  std::printf("install folder check, median of %d checks (warm caches, as at a launch):\n",
              kRounds);
  for (int k = 0; k < 2; ++k) {
    const double median = bench::median(checks[k]);
    std::printf(
        "  %4d files: %8.1f us  (x%.3f of the full launch; goal: < %.0f us); its files' bare "
        "looks on one thread %.1f us (x%.2f)\n",
        kSizes[k], median, median / full_launch_us, kGoalsUs[k], bench::median(looks[k]),
        median / bench::median(looks[k]));
  }
  std::printf("  2000 files against 10: x%.1f\n",
              bench::median(checks[1]) / bench::median(checks[0]));
}

namespace service_display = central::service_manager::service_display;

// One launch of the full plan (a headless service); with `display`, given its display as the
// launcher gives it on a hub with one. The display's socket is closed once the service has ended.
// The display's filters, built once as the launcher builds them at its first launch with a display.
const confinement::DisplayFilters& display_filters() {
  static const confinement::DisplayFilters filters = [] {
    auto built = confinement::build_display_filters();
    if (!built) std::exit(1);
    return std::move(*built);
  }();
  return filters;
}

double launch_headless(const Service& service, bool display) {
  const confinement::DisplayFilters& filters = display_filters();
  confinement::Request request{.service_id = "bench",
                               .install_dir = service.install_dir,
                               .data_dir = service.install_dir / "data",
                               .profile_id = "bench",
                               .database_address = "127.0.0.1:50051"};
  // In the machine's network: the forwarder's start, measured apart, would drown the display's.
  request.without_network = "bench";
  const auto start = Clock::now();
  auto plan = confinement::prepare(request);
  if (!plan) std::exit(1);
  std::optional<service_display::Offer> offer;
  if (display) {
    if (!confinement::display_refused(*plan).empty()) std::exit(1);
    auto offered = service_display::offer(plan->folders.install);
    if (!offered) std::exit(1);
    namespace view = central::service_manager::private_view;
    confinement::grant_display(*plan, filters,
                               view::OwnFolder{offered->folder, offered->real, offered->identity},
                               service_display::kViewFolder, offered->variable());
    offer = std::move(*offered);
  }
  auto child = confinement::start(*plan, service.binary);
  const auto end = Clock::now();
  if (!child || !plan->view_unavailable.empty()) std::exit(1);
  child->kill();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void headless_with_display(const Service& service) {
  auto abi = platform::landlock::abi_version();
  if (!abi || *abi < 6) {
    std::printf("display: Landlock %d lacks the abstract sockets' scope: services get none\n",
                abi ? *abi : 0);
    return;
  }
  const Pairs p = paired(kRounds, [&](bool display) { return launch_headless(service, display); });
  std::printf(
      "Headless service, median of %d pairs within rounds: %.1f us on a hub with a display "
      "against %.1f us without (today's launch), x%.3f; its display adds %.1f us (median "
      "difference)\n",
      kRounds, bench::median(p.with), bench::median(p.without),
      bench::median(p.with) / bench::median(p.without), bench::median(p.differences));
}

// Whether a window of the display's root titled `title` (its own name, or a child's: the window
// manager's frame) is mapped.
bool titled_window_shown(Display* display, const char* title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      found = std::string_view(name) == title &&
              XGetWindowAttributes(display, children[i], &attributes) != 0 &&
              attributes.map_state == IsViewable;
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Xvfb on a display number of its choosing; DISPLAY is set to it. Gives its process.
std::optional<platform::process::Child> start_xvfb() {
  int ready[2];
  if (::pipe(ready) != 0) return std::nullopt;
  platform::process::SpawnOptions options;
  options.program = "Xvfb";
  options.search_path = true;
  options.args = {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  options.pass_fd = ready[1];
  auto xvfb = platform::process::spawn(options);
  ::close(ready[1]);
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char buffer[16];
  while (xvfb && number.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0) {
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (!xvfb || number.find('\n') == std::string::npos) return std::nullopt;
  ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
  return std::move(*xvfb);
}

void first_window(const fs::path& root) {
  constexpr int kWindowRounds = 10;
  if (!platform::process::find_in_path("Xvfb") || !platform::process::find_in_path("Xephyr")) {
    std::printf("first window: Xvfb or Xephyr is not installed\n");
    return;
  }
  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::printf("first window: Xvfb did not start\n");
    return;
  }
  Display* person = XOpenDisplay(nullptr);
  service_display::Displays displays{fs::path(DISPLAY_KEEPER_PATH)};
  if (person == nullptr || !displays.available()) {
    std::printf("first window: no display for services\n");
    return;
  }
  Service service{root / "windowed", root / "windowed" / "bin" / "window-service"};
  fs::create_directories(service.binary.parent_path());
  fs::create_directories(confinement::temp_dir(service.install_dir / "data"));
  fs::copy_file(WINDOW_SERVICE_PATH, service.binary);
  std::vector<double> shown;
  const confinement::DisplayFilters& filters = display_filters();
  for (int round = 0; round < kWindowRounds; ++round) {
    confinement::Request request{.service_id = "windowed",
                                 .install_dir = service.install_dir,
                                 .data_dir = service.install_dir / "data",
                                 .profile_id = "bench"};
    const auto start = Clock::now();
    auto plan = confinement::prepare(request);
    auto offered = plan ? service_display::offer(plan->folders.install)
                        : platform::Result<service_display::Offer, std::string>(
                              platform::err(std::string("prepare")));
    if (!offered) std::exit(1);
    namespace view = central::service_manager::private_view;
    confinement::grant_display(*plan, filters,
                               view::OwnFolder{offered->folder, offered->real, offered->identity},
                               service_display::kViewFolder, offered->variable());
    auto child = confinement::start(*plan, service.binary);
    if (!child) std::exit(1);
    const auto record = central::service_manager::run_record::of_process(child->pid());
    displays.watch("windowed", std::move(*offered), "Fenêtre de mesure", *record,
                   service.install_dir);
    bool seen = false;
    while (!seen && Clock::now() - start < std::chrono::seconds(30)) {
      seen = titled_window_shown(person, "Fenêtre de mesure");
      if (!seen) ::usleep(2000);
    }
    shown.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    child->kill();
    displays.close("windowed");
    if (plan->forwarder.pid > 0) {
      central::service_manager::service_network::end_forwarder(service.install_dir,
                                                               plan->forwarder);
    }
    if (!seen) {
      std::printf("first window: none shown within 30 s\n");
      return;
    }
  }
  std::printf(
      "First window's time to show (launch to its display's window on the person's display, "
      "Xephyr started at the service's first connection), median of %d: %.1f ms (min %.1f, max "
      "%.1f)\n",
      kWindowRounds, bench::median(shown), *std::min_element(shown.begin(), shown.end()),
      *std::max_element(shown.begin(), shown.end()));
  XCloseDisplay(person);
}

}  // namespace

int main(int argc, char** argv) {
  auto abi = platform::landlock::abi_version();
  if (!abi) {
    std::printf("no Landlock on this kernel (%s): nothing to compare\n",
                abi.error().display().c_str());
    return 0;
  }
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  Service service{root / "bench", root / "bench" / "bin" / "sample-service"};
  fs::create_directories(service.binary.parent_path());
  fs::create_directories(confinement::temp_dir(service.install_dir / "data"));
  fs::copy_file(SAMPLE_SERVICE_PATH, service.binary);
  // "namespace": that part alone.
  if (argc > 1 && std::string_view(argv[1]) == "namespace") {
    services_namespace_cost(service);
    fs::remove_all(root);
    return 0;
  }

  std::vector<double> runs[kVariants];
  std::vector<double> prepares[kVariants];
  std::vector<double> filter_builds;
  std::vector<double> old_filter_builds;
  const platform::seccomp::Filter old_filter = build_old_filter();
  // The full plan with and without the network rows, each first in every other round.
  std::vector<double> with_rows;
  std::vector<double> without_rows;
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts with another variant, so none always follows the same one.
    for (int i = 0; i < kVariants; ++i) {
      const int v = (round + i) % kVariants;
      const Timing t = launch_once(service, Variant(v));
      runs[v].push_back(t.total_us);
      prepares[v].push_back(t.prepare_us);
    }
    for (int pair = 0; pair < kPairsPerRound; ++pair) {
      for (int i = 0; i < 2; ++i) {
        const bool old = (round + pair + i) % 2 == 0;
        (old ? without_rows : with_rows)
            .push_back(launch_once(service, kFull, old ? &old_filter : nullptr).total_us);
      }
    }
    for (int i = 0; i < 2; ++i) {
      const bool old = (round + i) % 2 == 0;
      const auto start = Clock::now();
      if (old) {
        build_old_filter();
      } else if (!confinement::build_filter()) {
        return 1;
      }
      (old ? old_filter_builds : filter_builds)
          .push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  double medians[kVariants];
  for (int v = 0; v < kVariants; ++v) medians[v] = bench::median(runs[v]);
  // prepare builds the filter for every variant (the earlier ones drop it): its build is timed
  // apart and counted on the filter's side.
  const double filter_build = bench::median(filter_builds);
  const double added = medians[kNamespaces] - medians[kFiles] + filter_build;
  std::printf("Landlock ABI %d; median of %d starts of the sample service (prepare + start)\n",
              *abi, kRounds);
  for (int v = 0; v < kVariants; ++v) {
    std::printf("  %-28s %8.1f us  (x%.2f of the files-only launch)\n", kNames[v], medians[v],
                medians[v] / medians[kFiles]);
  }
  std::printf(
      "  prepare (every variant but the plain one) %.1f us, of which the filter's build %.1f us\n",
      bench::median(prepares[kFull]), filter_build);
  std::printf("  TCP rules, filter and namespaces add %.1f us per launch (goal: < 2000 us)\n",
              added);
  // Both ran in every round: the median of their differences there, beside that of the medians.
  std::vector<double> view_differences;
  for (int round = 0; round < kRounds; ++round) {
    view_differences.push_back(runs[kFull][round] - runs[kNamespaces][round]);
  }
  std::printf(
      "  the private view adds %.1f us per launch (median of the differences within a round; "
      "%.1f us between the medians, x%.2f; goal: < 2000 us)\n",
      bench::median(view_differences), medians[kFull] - medians[kNamespaces],
      medians[kFull] / medians[kNamespaces]);
  // A difference of 0.2 ms hides in the spread of a 7 ms start on a busy machine: the rows'
  // cost is the median of the differences within each round, where both ran side by side.
  std::vector<double> start_differences;
  std::vector<double> build_differences;
  for (std::size_t i = 0; i < with_rows.size(); ++i) {
    start_differences.push_back(with_rows[i] - without_rows[i]);
  }
  for (int round = 0; round < kRounds; ++round) {
    build_differences.push_back(filter_builds[round] - old_filter_builds[round]);
  }
  const double start_added = bench::median(start_differences);
  const double build_added = bench::median(build_differences);
  std::printf(
      "  network rows: start %.1f us against %.1f us before them (x%.3f), filter build %.1f us "
      "against %.1f us (x%.2f)\n",
      bench::median(with_rows), bench::median(without_rows),
      bench::median(with_rows) / bench::median(without_rows), filter_build,
      bench::median(old_filter_builds), filter_build / bench::median(old_filter_builds));
  std::printf(
      "  network rows add %.1f us per launch (start %.1f + build %.1f, medians of the "
      "differences within a round; goal: < 200 us)\n",
      start_added + build_added, start_added, build_added);
  measure_install_check(root, medians[kFull]);
  headless_with_display(service);
  first_window(root);
  services_namespace_cost(service);
  own_network(service);
  fs::remove_all(root);
  own_folders_ipc_and_quotas();
  return 0;
}
