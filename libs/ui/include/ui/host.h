// Hosts of the UI layer: they show a runtime's page in a desktop window (GTK 3 + WebKitGTK) or
// in a browser tab (HTTP + WebSocket on 127.0.0.1), carrying patch batches and event messages
// between the page and the runtime (see bridge.h).
// Thread rule: call one `run*` function from the main thread, once per process. It creates the
// runtime through the factory on a UI thread of its own and returns once the window has closed
// or SIGINT/SIGTERM arrived, after `on_close` ran and the runtime was destroyed on that UI
// thread. Both hosts unblock SIGINT and SIGTERM on the calling thread once they handle them, so
// a caller may keep the two blocked until then: one that arrived meanwhile ends the host.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/bridge.h"

namespace ui {

struct WindowOptions {
  std::string title;
  int width = 1024;  // inner size of the window, logical pixels
  int height = 768;
  int min_width = 0;  // minimum inner size; 0: no minimum
  int min_height = 0;
  // Where the web view keeps its website data (cache below it in "cache"). Empty: the web
  // view's own default folder. Only the desktop host uses it.
  std::filesystem::path user_data_dir;
  // The page's language (its html element's lang) and the colour scheme its native controls
  // (select lists, date fields, scroll bars) follow: CSS color-scheme, e.g. "dark".
  std::string lang;
  std::string color_scheme = "normal";
  // The page's background (a CSS colour such as "#171a21") from before its first paint: the
  // browser tab's and the web view's, so that no light frame shows while the page loads. Empty:
  // the colour scheme's own canvas. "dark" as color_scheme also asks GTK for its dark variant
  // (title bar, select lists, menus).
  std::string background;
  // Browser host: covers the page once the program has ended (the page's socket closed), with
  // the page no longer taking clicks or keys.
  std::string stopped_text = "Stopped";
  // Browser host: what a page says instead of the program's screens, with its one button.
  struct PageNotice {
    std::string text;
    std::string button;
  };
  // A page opened while another tab shows the program; its button moves the program to it.
  PageNotice elsewhere{"This program is open in another tab.", "Use here"};
  // The tab the program was moved from; its button takes the program back.
  PageNotice moved{"This program was moved to another tab.", "Use here"};
  // Those notices' text and button colours, CSS colours ("#rrggbb"); empty: the page's own.
  std::string notice_text_colour;
  std::string notice_button_colour;
  std::string notice_button_text_colour;
  // Desktop host: the colours of a select element's open list, which GTK draws rather than the
  // page (CSS colours; empty: the GTK theme's): its background and text, and the background of
  // the entry under the pointer or the keys.
  std::string list_background;
  std::string list_text;
  std::string list_highlight;
  // An SVG image: the desktop window's icon, and in the browser host /favicon.ico, the one path
  // served without the token (browsers ask for it without one); empty: no icon of our own.
  std::string icon_svg;
  // Desktop host: the window's unique application id (a D-Bus name, see present_window). While
  // the window is open it is registered on the session bus, and a present_window(id) from another
  // process brings the window to the front. Empty, or no session bus: not registered.
  std::string application_id;
  // Runs on the calling thread once the page can be reached: with the page's address in the
  // browser host (the URL it prints), with an empty text once the desktop window is open (and
  // registered). May be empty.
  std::function<void(const std::string& address)> on_open;
  // Runs on the UI thread once the window has closed (or the browser host was told to stop),
  // before the runtime is destroyed. May be empty.
  std::function<void()> on_close;
};

// Makes the runtime. Called once, on the UI thread; `ui_context` is the io_context that thread
// runs, and outlives the returned Bridge.
using AppFactory = std::function<std::unique_ptr<Bridge>(boost::asio::io_context& ui_context)>;

// GTK 3 window with a WebKitGTK 4.1 view; GTK owns the calling thread. Returns 0 after the
// window closed (by the person, or on SIGINT/SIGTERM), 1 when no display could be opened.
int run_desktop(const WindowOptions& options, AppFactory factory);

// Serves the page on a random port of 127.0.0.1 with a random token, prints one line
// "Velmora UI: http://127.0.0.1:PORT/?token=TOKEN" on standard output, and serves until SIGINT
// or SIGTERM. Network I/O runs on the calling thread. Returns 0 after a signal, 1 when the
// listening socket could not be opened.
// One page at a time shows the runtime. A page (same checks: token, Host, Origin, this account)
// that connects while another shows it waits: the host sends it {"host":"elsewhere"} instead of
// patch batches, and it shows `elsewhere`. When a waiting page sends {"host":"take"}, the runtime
// is attached to it (the whole tree again) and the page that showed it waits in turn, sent
// {"host":"moved"} (it shows `moved`, and may take the runtime back the same way). Up to 8 pages
// wait; one more is refused (HTTP 409). A waiting page's other messages are dropped.
int run_browser(const WindowOptions& options, AppFactory factory);

enum class HostKind { Desktop, Browser };

// VELMORA_UI "desktop" or "browser" forces a host; otherwise the desktop host when a display
// is present (DISPLAY or WAYLAND_DISPLAY set and not empty), else the browser host. An unknown
// VELMORA_UI value is treated as unset. Arguments are the raw variables (nullptr: unset).
HostKind choose_host(const char* velmora_ui, const char* display, const char* wayland_display);

// Picks a host with choose_host from the environment and runs it.
int run(const WindowOptions& options, AppFactory factory);

// Asks the desktop window registered under `application_id` by another process (see
// WindowOptions::application_id) to come to the front, handing on the startup notification id
// of this start (DESKTOP_STARTUP_ID) so that the window manager lets it take the focus. True
// once the request is sent; false when no session bus answers or no process holds that id.
// Needs no display. Main thread, while no host runs.
bool present_window(const std::string& application_id);

// A message window's own colours, each a CSS colour ("#rrggbb").
struct MessageColours {
  std::string background;
  std::string text;
  std::string button;
  std::string button_text;
  std::string focus;  // the focused button's background and the selection's
};

// What a program that cannot start tells the person before it ends.
struct MessageBox {
  std::string title;        // the window's title
  std::string text;         // the message, in bold
  std::string details;      // below it: wrapped (a long word too, such as a path) and selectable
  std::string close_label;  // the one button
  // None: the desktop theme's look. Given: the theme's dark variant, painted in these colours.
  std::optional<MessageColours> colours;
};

// A modal GTK message dialog showing `box`; returns once the person has closed it (its button,
// Escape or the window's close button). Returns false at once when no display could be opened.
// Main thread, while no host runs.
bool show_message_box(const MessageBox& box);

}  // namespace ui
