// The desktop smoke tests' driver: finds the window that the UI layer's desktop host opened (run
// it under Xvfb), checks its title, inner size and web view data folder, then runs a list of
// steps from the GTK main loop: page scripts and their expected results, polls, a pointer click
// through GDK, a navigation the host must refuse (waiting for its policy decision), a resize
// below the minimum (waiting for the window's configure events), snapshots, and closing the
// window. Every check prints one "ok"/"FAIL" line; failed() tells whether any failed. GTK thread
// only.
#pragma once

#include <gtk/gtk.h>
#include <platform/log.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace e2e::desktop {

// Prints the result of one check and records a failure.
void check(bool ok, const std::string& what);
bool failed();

struct ExpectedWindow {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::filesystem::path data_dir;  // where the web view keeps its website data
};

class Driver {
 public:
  using Step = std::function<void()>;

  // Each step must end by calling exactly one of the helpers below (or next()). `log` captures
  // the host's lines (its policy decisions) for as long as the driver runs.
  Driver(ExpectedWindow expected, std::vector<Step> steps, int give_up_after_s,
         const platform::log::Capture& log);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts looking for the window; call after gtk_init_check, before the host's main loop.
  void start();
  void next();

  // Evaluates `script` in the page and hands its result, as text, to `done`.
  void eval(const std::string& script, std::function<void(std::string)> done);
  void run(const std::string& script);
  void expect(const std::string& script, const std::string& want, const std::string& what);
  // Polls `script` every 50 ms until it gives `want`, for at most `timeout_ms`.
  void wait_for(const std::string& script, const std::string& want, const std::string& what,
                int timeout_ms = 10000);
  // A real button press and release at the centre of the element, through GDK.
  void pointer_click(const std::string& selector);
  // Runs `script`, which navigates away, and waits until the host has logged its refusal.
  void refused_navigation(const std::string& script);
  // Asks for 300x200, checks the size the window keeps, then asks for the expected size back.
  void resize_below_minimum();
  // Saves what the view shows as a PNG and checks that it is not blank.
  void snapshot(const std::filesystem::path& png);
  // Opens the list of the `selector` select element with a pointer click through the X server,
  // waits for the list it pops up, saves what the screen shows (window and menu) as a PNG and hands
  // the screen and the list's place on it to `inspect`; then closes the list with Escape.
  using ListInspector = std::function<void(GdkPixbuf* screen, GdkRectangle menu)>;
  void open_list(const std::string& selector, const std::filesystem::path& png,
                 ListInspector inspect);
  // A right click through the X server at the centre of `selector`: once the page has seen it,
  // no menu may open for a while (the web view's own menu is not offered).
  void right_click_opens_nothing(const std::string& selector);
  // The window's _NET_WM_ICON as the X server holds it, read by xprop (what task bars read):
  // it must hold an icon of `size` × `size` pixels.
  void icon_property_holds(int size);
  // The window and its web view, once found.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void close();

 private:
  static gboolean find_window(gpointer self);
  static gboolean give_up(gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  void check_window();
  // A button press and release at the centre of `selector`, then `then`.
  void click_centre(const std::string& selector, std::function<void()> then);
  // Presses and releases `button` through the X server, as a mouse would, at `at` ("x,y" in the
  // view, as the page measured it). False when `at` is no position: the check failed and the run
  // went on.
  bool click_through_server(const std::string& at, unsigned button);
  void after(int ms, std::function<void()> then);
  std::size_t refusals() const;
  // Calls `then` with the new size at the first configure event that changes the window's size.
  void await_size_change(std::string what, std::function<void(int, int)> then);
  // After a while without the awaited event: the check `what` fails, `give_up` stops the wait
  // and the run goes on.
  void await_timeout(std::string what, std::function<void()> give_up);
  void cancel_timeout();

  ExpectedWindow expected_;
  std::vector<Step> steps_;
  std::size_t step_ = 0;
  int give_up_after_s_;
  const platform::log::Capture& log_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::size_t refusals_before_ = 0;
  std::function<void(int, int)> size_changed_;
  int size_before_[2] = {0, 0};
  guint timeout_ = 0;
  std::string timeout_what_;
  std::function<void()> timeout_give_up_;
};

// The page text of `selector`'s first match, as a script ('' when none).
std::string text_of(const std::string& selector);

// A script that sets an input's value and reports it as the person's input event would.
std::string type_into(const std::string& selector, const std::string& value);

// A script that clicks the first button whose text is exactly `label`.
std::string click_button(const std::string& label);

// `text` as a JavaScript string literal.
std::string js_string(const std::string& text);

}  // namespace e2e::desktop
