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
  // A second tab of the browser host, and the tab it took the hub from, in the hub's colours.
  o.elsewhere = {std::string(kTitle) + " est ouvert dans un autre onglet.", "Utiliser ici"};
  o.moved = {std::string(kTitle) + " a été déplacé dans un autre onglet.", "Reprendre ici"};
  o.notice_text_colour = std::string(kPalette.text_primary);
  o.notice_button_colour = std::string(kPalette.accent);
  o.notice_button_text_colour = std::string(kPalette.text_white);
  // The select lists' open list in the fields' colours (form_fields.h).
  o.list_background = std::string(kPalette.bg_card);
  o.list_text = std::string(kPalette.text_primary);
  o.list_highlight = std::string(kPalette.bg_raised);
  o.icon_svg = kHubIconSvg;  // the window's icon, from the build tree as from the package
  o.user_data_dir = webview_data_dir();
  return o;
}

}  // namespace central::window
