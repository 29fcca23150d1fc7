/*
 * Picks the desktop or browser host from three environment variables, then hands that host the
 * options and factory and returns its result.
 */
#include "ui/host.h"

#include <cstdlib>
#include <string_view>

namespace ui {

namespace {
bool set(const char* value) { return value != nullptr && *value != '\0'; }
}  // namespace

HostKind choose_host(const char* velmora_ui, const char* display, const char* wayland_display) {
  if (velmora_ui != nullptr) {
    const std::string_view forced = velmora_ui;
    if (forced == "desktop") return HostKind::Desktop;
    if (forced == "browser") return HostKind::Browser;
  }
  // An unrecognised or differently cased velmora_ui, such as "Desktop", also ends up here; a
  // display variable set to the empty string counts as absent.
  return set(display) || set(wayland_display) ? HostKind::Desktop : HostKind::Browser;
}

int run(const WindowOptions& options, AppFactory factory) {
  switch (choose_host(std::getenv("VELMORA_UI"), std::getenv("DISPLAY"),
                      std::getenv("WAYLAND_DISPLAY"))) {
    case HostKind::Desktop:
      return run_desktop(options, std::move(factory));
    default:
      return run_browser(options, std::move(factory));
  }
}

}  // namespace ui
