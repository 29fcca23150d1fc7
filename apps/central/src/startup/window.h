// The hub's window: its title, inner and minimum sizes, and the web view's user-data folder
// under LOCALAPPDATA. Shared by the program's start-up and the desktop smoke test, which checks
// the window the program opens. Main thread, before the window opens.
#pragma once

#include <filesystem>

#include "ui/host.h"

namespace central::window {

inline constexpr const char* kTitle = "Velmora Central";
inline constexpr int kWidth = 1400;
inline constexpr int kHeight = 900;
inline constexpr int kMinWidth = 1024;
inline constexpr int kMinHeight = 700;

// $LOCALAPPDATA/Velmora-ULV/webview2, created with its parents, Velmora-ULV owner-only (DEBUG
// line with the path); empty, for the web view's own default, when LOCALAPPDATA is unset or not
// UTF-8 (nothing logged) or the folder cannot be made (WARN line).
std::filesystem::path webview_data_dir();

// The window settings (the page in French and dark from its first paint, the flower as the icon of
// the window and of the browser tab, the browser host's notices of another tab in French and in
// the hub's colours), then the web view's folder, in that order.
ui::WindowOptions options();

}  // namespace central::window
