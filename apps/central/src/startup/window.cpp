#include "startup/window.h"

#include "service_manager/user_folder.h"

#include <platform/log.h>

#include <system_error>

#include "startup/hub_icon.h"
#include "theme.h"

namespace central::window {

namespace {
constexpr const char* kTarget = "velmora_central";
}  // namespace

std::filesystem::path webview_data_dir() {
  namespace log = platform::log;
  auto folder = service_manager::user_folder::path();
  if (!folder) return {};
  std::filesystem::path dir = *folder / "webview2";
  if (std::error_code ec = service_manager::user_folder::create_dirs(dir)) {
    log::warn(kTarget, "Impossible de créer le dossier WebView2: {}", ec.message());
    return {};
  }
  log::debug(kTarget, "WebView2 user data: {}", log::escape_control(dir.string()));
  return dir;
}

ui::WindowOptions options() {
  ui::WindowOptions o;
  o.title = kTitle;
  o.width = kWidth;
  o.height = kHeight;
  o.min_width = kMinWidth;
  o.min_height = kMinHeight;
  o.lang = "fr";
  // The screens are dark; native controls follow them.
  o.color_scheme = "dark";
  // The screens' wrapper colour, shown while the page loads.
  o.background = std::string(kPalette.bg_darkest);
  o.stopped_text = std::string(kTitle) + " s'est arrêté";
  o.icon_svg = kHubIconSvg;  // the window's icon, from the build tree as from the package
  o.user_data_dir = webview_data_dir();
  return o;
}

}  // namespace central::window
