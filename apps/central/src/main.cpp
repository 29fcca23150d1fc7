// The hub's entry point. Before any window exists it installs the log output, makes sure the
// database service can be found (building it when it is missing) and answers (starting it as a
// child process when it does not) under this account, picks the web view's data folder, then runs
// the UI host with the root component until the window closes or SIGINT/SIGTERM arrives, and stops
// the database service if this run started it. An installed hub also runs its own market. Runs on
// the main thread; the UI runs on its own thread.
#include <platform/log.h>
#include <platform/process.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app.h"
#include "service_manager/launcher.h"
#include "service_manager/service_database.h"
#include "startup/amberlode_launcher.h"
#include "startup/amberlode_watch.h"
#include "startup/command_line.h"
#include "startup/critical_banner.h"
#include "startup/market_watch.h"
#include "startup/own_market.h"
#include "startup/port_block.h"
#include "startup/single_instance.h"
#include "startup/window.h"
#include "theme.h"
#include "ui/host.h"
#include "ui/runtime.h"

#ifdef VELMORA_HUB_E2E
// The browser tests' build of this program names its chat endpoint at run time.
#include "hub/chat_endpoint_root.h"
#define VELMORA_HUB_ROOT central::e2e::ChatEndpointRoot
#else
#define VELMORA_HUB_ROOT central::App
#endif

namespace {

namespace log = platform::log;
namespace amberlode_launcher = central::amberlode_launcher;

constexpr const char* kTarget = "velmora_central";
// Fixed: the hub reads no log filter from its environment.
constexpr std::string_view kLogFilter = "velmora_central=debug,amberlode_service=info,ui=info";

void stop_child(platform::process::Child& child) {
  log::info(kTarget, "Arrêt de Amberlode...");
  child.kill();  // SIGKILL, then waits; failures of either are of no use to report
  log::info(kTarget, "Amberlode arrêté.");
}

// Stops the database service when this run started it; one that was already running is left.
void stop_amberlode(central::amberlode_watch::AmberlodeWatch& slot) {
  if (std::optional<platform::process::Child> child = slot.take()) stop_child(*child);
}

// SIGINT and SIGTERM wait, blocked, until the UI host handles them (it unblocks them then), so
// that one arriving during start-up still ends in the shutdown step instead of leaving the
// database service behind. Children start with an empty mask (platform::process).
void hold_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// With a display, a window tells what ended the start and what to do: started from the desktop's
// menu, nobody reads standard error. Returns once it is closed; at once without a display.
void show_failure(const std::string& error, central::BannerAdvice advice) {
  if (ui::choose_host(std::getenv("VELMORA_UI"), std::getenv("DISPLAY"),
                      std::getenv("WAYLAND_DISPLAY")) != ui::HostKind::Desktop) {
    return;
  }
  // Nothing runs any more that a shutdown step would stop: a signal may end the process at once.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  const central::CriticalText text = central::critical_text(error, advice);
  std::string details = text.error.empty() ? "" : text.error + "\n\n";
  for (const std::string& line : text.advice) details += line + "\n";
  if (!details.empty()) details.pop_back();
  // In the hub's own dark colours, as its window would have been.
  const central::ThemePalette& p = central::palette(central::Theme::Sombre);
  const ui::MessageColours colours{std::string(p.bg_panel), std::string(p.text_primary),
                                   std::string(p.bg_raised), std::string(p.text_white),
                                   std::string(p.accent)};
  (void)ui::show_message_box({text.title, text.summary, details, "Fermer", colours});
}

// The boxed text goes to standard error, and the window shows it too.
int fail(const std::string& error, central::BannerAdvice advice = central::BannerAdvice::Build) {
  central::print_critical_banner(error, advice);
  show_failure(error, advice);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // "--help", "--version" or a refused argument: answered before anything starts.
  if (std::optional<int> done = central::command_line::answer(argc, argv)) return *done;
  hold_termination_signals();
  log::init(kLogFilter);
  log::info(kTarget, "Démarrage de Velmora Central...");
  // One hub per person: a second start hands over to the running one and starts nothing.
  auto instance = central::single_instance::take_or_hand_over();
  if (!instance) {
    // Its text is on standard output already.
    if (!instance.error().failure.empty()) {
      show_failure(instance.error().failure, central::BannerAdvice::Lock);
    }
    return instance.error().exit_code;
  }

  log::info(kTarget, "Vérification des dépendances...");
  const auto launch_context = amberlode_launcher::Context::from_process();
  if (auto built = amberlode_launcher::ensure_built(launch_context); !built) {
    log::error(kTarget, "Dépendances manquantes: {}", built.error());
    return fail(built.error(), amberlode_launcher::is_installed_layout(launch_context)
                                   ? central::BannerAdvice::Reinstall
                                   : central::BannerAdvice::Build);
  }

  // Accounts do not share a database service: an installed hub keeps ports of its own.
  if (amberlode_launcher::is_installed_layout(launch_context)) {
    if (auto block = central::port_block::use_own_block(); !block) {
      log::error(kTarget, "{}", block.error());
      return fail(block.error(), central::BannerAdvice::Ports);
    }
  }

  log::info(kTarget, "Vérification de la présence de Amberlode...");
  // AMBERLODE_CHILD: the database service this run started, watched and restarted while the hub
  // runs; emptied at shutdown.
  const std::string address = central::service_manager::launcher::service_address();
  central::amberlode_watch::AmberlodeWatch amberlode(launch_context, address);
  // Before the database service answers at the block's first port, which tells anyone where its
  // market's port is: the hub holds that port from now on. This also sets the market's address in
  // the environment, before any other thread starts.
  auto market_gate = std::make_shared<central::market_client::Gate>();
  central::own_market::MarketWatch market(
      launch_context.exe_path ? launch_context.exe_path->parent_path() : std::filesystem::path(),
      market_gate);
  std::optional<central::own_market::Reservation> reserved;
  if (launch_context.exe_path) {
    auto reservation =
        central::own_market::reserve(amberlode_launcher::is_installed_layout(launch_context),
                                     std::getenv("VELMORA_ORIGIN_URL"), address);
    if (reservation) {
      reserved = std::move(*reservation);
    } else {
      log::warn(kTarget, "{} : le marché reste indisponible", reservation.error().log);
      market_gate->close(reservation.error().page);
    }
  }
  auto running = amberlode_launcher::ensure_running(launch_context);
  if (!running) {
    log::error(kTarget, "Échec du démarrage de Amberlode: {}", running.error());
    return fail(running.error(), central::BannerAdvice::Start);
  }
  auto* launched = std::get_if<amberlode_launcher::Launched>(&*running);
  if (launched) {
    log::info(kTarget, "Amberlode a été lancé par Central (PID: {}).", launched->child.pid());
  } else {
    log::info(kTarget, "Amberlode était déjà en cours d'exécution.");
  }
  // What answers at the address may be another account's service (ours could not bind there),
  // or anything else of this account: only the hub's own database service is given out.
  auto holder = central::amberlode_watch::check_at_start(*running, launch_context, address);
  if (!holder) {
    log::error(kTarget, "{}", holder.error());
    if (launched) stop_child(launched->child);
    return fail(holder.error(), central::BannerAdvice::OtherAccount);
  }
  central::service_manager::database_trust::Trust::instance().trust(*holder, address);

  // Only now that its database service is the hub's own: the market's server, on the socket
  // reserved above.
  if (reserved) market.start(std::move(*reserved));
  if (launched) amberlode.put(std::move(launched->child));
  log::info(kTarget, "Amberlode OK, démarrage de l'interface...");

  // Opened before any window, so that a store that cannot be opened ends the start as the
  // failures above do, in a window on a desktop; standard error gets its one line.
  std::error_code no_cwd;
  std::filesystem::path cwd = std::filesystem::current_path(no_cwd);
  if (no_cwd) cwd.clear();
  auto profiles = central::app::open_profiles(cwd);
  if (!profiles) {
    std::fprintf(stderr, "%s\n", profiles.error().c_str());
    std::fflush(stderr);
    stop_amberlode(amberlode);
    market.stop();
    show_failure(profiles.error(), central::BannerAdvice::Profiles);
    return 1;
  }

  ui::WindowOptions options = central::window::options();
  central::single_instance::attach(options, *instance);

  central::AppProps props;
  props.profiles = std::move(*profiles);
  props.market_gate = market_gate;

  const int status = ui::run(options, [props](boost::asio::io_context& ui_context) {
    return ui::make_runtime(ui_context, ui::component(VELMORA_HUB_ROOT, props));
  });
  stop_amberlode(amberlode);
  market.stop();
  return status;
}
