/*
 * Builds the window's options, among them a WebView2 data folder under LOCALAPPDATA that is
 * created when needed; an empty path means no folder could be had, and the other options are still
 * filled in.
 */
#include "window.h"

#include <platform/log.h>
#include <platform/unicode.h>

#include <cstdlib>
#include <system_error>

namespace central::window {

namespace {
constexpr const char* kTarget = "velmora_central";
}  // namespace

std::filesystem::path webview_data_dir() {
  namespace log = platform::log;
  const char* local = std::getenv("LOCALAPPDATA");
  // An unset or non-UTF-8 variable gives the empty path silently, while a folder that cannot be
  // created gives it with a warning.
  if (local == nullptr || !platform::unicode::is_valid_utf8(local)) return {};
  std::filesystem::path dir = std::filesystem::path(local) / "Velmora-ULV" / "webview2";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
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
  o.user_data_dir = webview_data_dir();
  return o;
}

}  // namespace central::window
