// The desktop smoke tests' driver: finds the window that the UI layer's desktop host opened (run
// it under Xvfb), checks its title, inner size and web view data folder, then runs a list of
// steps from the GTK main loop: page scripts and their expected results, polls, a pointer click
// through GDK, a resize below the minimum, snapshots, and closing the window. Every check
// prints one "ok"/"FAIL" line; failed() tells whether any failed. GTK thread only.
#pragma once

#include <gtk/gtk.h>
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

  // Each step must end by calling exactly one of the helpers below (or next()).
  Driver(ExpectedWindow expected, std::vector<Step> steps, int give_up_after_s);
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
  void resize_below_minimum();
  // Saves what the view shows as a PNG and checks that it is not blank.
  void snapshot(const std::filesystem::path& png);
  void pause(int ms);
  void close();

 private:
  static gboolean find_window(gpointer self);
  static gboolean give_up(gpointer self);
  void check_window();
  void after(int ms, std::function<void()> then);

  ExpectedWindow expected_;
  std::vector<Step> steps_;
  std::size_t step_ = 0;
  int give_up_after_s_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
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
