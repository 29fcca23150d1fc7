// Desktop smoke test: opens the example app in the real GTK + WebKitGTK window (run it under
// Xvfb), checks the window and the page, clicks through it (DOM clicks that take the page's own
// event path, and one pointer click through GTK), tries to navigate away (waiting for the
// host's policy decision), resizes below the minimum (waiting for the window's configure
// event), saves a screenshot and closes the window.
// Usage: ui_desktop_smoke SCREENSHOT.png   (exit 0: passed, 1: failed)
#include <cairo.h>
#include <gtk/gtk.h>
#include <platform/log.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <example_app.h>

#include "ui/host.h"
#include "ui/runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 700;
constexpr char kTitle[] = "Velmora UI smoke";
constexpr char kRefusedNavigation[] = "Refused a navigation away from the page";
// How long one awaited event (a policy decision, a configure event) may take.
constexpr guint kEventTimeoutMs = 10000;

std::vector<std::string> failures;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) failures.push_back(what);
}

// Drives the window from the GTK main loop: a list of steps, each finishing by calling next().
class Driver {
 public:
  Driver(fs::path screenshot, fs::path data_dir, const platform::log::Capture& log)
      : screenshot_(std::move(screenshot)), data_dir_(std::move(data_dir)), log_(log) {}

  void start() {
    g_timeout_add(50, &Driver::find_window, this);
    // Whatever happens, the window closes and the test ends.
    g_timeout_add_seconds(60, &Driver::give_up, this);
  }

 private:
  using Next = std::function<void()>;

  static gboolean give_up(gpointer self_ptr) {
    auto* self = static_cast<Driver*>(self_ptr);
    check(false, "the smoke run finished within 60 s");
    self->close();
    return G_SOURCE_REMOVE;
  }

  static gboolean find_window(gpointer self_ptr) {
    auto* self = static_cast<Driver*>(self_ptr);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
      if (child != nullptr && WEBKIT_IS_WEB_VIEW(child) &&
          gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
        self->window_ = GTK_WINDOW(w->data);
        self->view_ = WEBKIT_WEB_VIEW(child);
      }
    }
    g_list_free(windows);
    if (self->view_ == nullptr) return G_SOURCE_CONTINUE;
    // Before GTK's own handler, which ends the emission.
    g_signal_connect(self->window_, "configure-event", G_CALLBACK(&Driver::on_configure), self);
    self->run_steps();
    return G_SOURCE_REMOVE;
  }

  void run_steps() {
    check(std::string(gtk_window_get_title(window_)) == kTitle, "window title");
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    check(w == kWidth && h == kHeight,
          "inner size 1400x900 (got " + std::to_string(w) + "x" + std::to_string(h) + ")");
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
    const char* base = webkit_website_data_manager_get_base_data_directory(data);
    check(base != nullptr && fs::path(base) == data_dir_, "website data in the user-data folder");

    steps_ = {
        [this] {
          wait_for("document.querySelector('#counter-value')?.textContent ?? ''", "0",
                   "the page shows the example app");
        },
        [this] { expect("location.href", "velmora://app/", "the page comes from our own scheme"); },
        [this] {
          expect(
              "(() => { try { new Function('return 1')(); return 'allowed'; }"
              " catch (e) { return e.name; } })()",
              "EvalError", "the page policy forbids running text as code");
        },
        [this] {
          expect(
              "document.querySelector('#injection').textContent + '|' +"
              " document.querySelectorAll('img').length",
              "<img src=x onerror=alert(1)>|0", "markup text stays text");
        },
        [this] {
          run("document.querySelector('#counter-inc').click();"
              "document.querySelector('#counter-inc').click(); 'done'");
        },
        [this] {
          wait_for("document.querySelector('#counter-value').textContent", "2",
                   "two clicks counted by the runtime");
        },
        [this] {
          wait_for("document.querySelector('#effect-output').textContent", "Effect saw 2",
                   "the effect followed the counter");
        },
        [this] {
          run("const f = document.querySelector('#name-input'); f.value = 'Ada';"
              "f.dispatchEvent(new Event('input', { bubbles: true })); 'done'");
        },
        [this] {
          wait_for("document.querySelector('#name-echo').textContent", "Hello, Ada!",
                   "typed text reached the runtime");
        },
        [this] {
          run("const row = document.querySelector('#list li.row input.row-input'); row.focus();"
              "row.value = 'note'; row.dispatchEvent(new Event('input', { bubbles: true }));"
              "document.querySelector('#list-reverse').click();"
              "document.querySelector('#timer-toggle').click(); 'done'");
        },
        [this] {
          wait_for(
              "[...document.querySelectorAll('#list .row-label')].map(l => l.textContent)"
              ".join()",
              "Delta,Charlie,Bravo,Alpha", "the keyed list was reversed");
        },
        [this] {
          expect(
              "const a = document.activeElement;"
              "a.closest('li.row')?.querySelector('.row-label')?.textContent + '|' + a.value",
              "Alpha|note", "the focused row field kept focus and text through the move");
        },
        [this] {
          wait_for(
              "/^Ticks: [1-9]/.test(document.querySelector('#timer-ticks')"
              "?.textContent ?? '') ? 'ticking' : 'not yet'",
              "ticking", "the child's timer task runs");
        },
        [this] {
          refusals_before_ = refusals();
          run("location.href = 'https://example.org/'; 'done'");
        },
        [this] { wait_for_refusal(); },
        [this] {
          expect("location.href + '|' + document.querySelector('#counter-value').textContent",
                 "velmora://app/|2", "navigation away from the page is refused");
        },
        [this] { pointer_click("#counter-inc"); },
        [this] {
          wait_for("document.querySelector('#counter-value').textContent", "3",
                   "a pointer click through the window counted");
        },
        [this] { resize_below_minimum(); },
        [this] { snapshot(); },
        [this] { close(); },
    };
    next();
  }

  void next() {
    if (step_ >= steps_.size()) return;
    auto step = steps_[step_++];
    step();
  }

  // Evaluates `script` and hands its result, as text, to `done`.
  void eval(const std::string& script, std::function<void(std::string)> done) {
    auto* holder = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::function<void(std::string)>> done(
              static_cast<std::function<void(std::string)>*>(p));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          std::string text = "<error>";
          if (value != nullptr) {
            char* s = jsc_value_to_string(value);
            text = s ? s : "";
            g_free(s);
            g_object_unref(value);
          }
          if (error != nullptr) {
            text = std::string("<error: ") + error->message + ">";
            g_error_free(error);
          }
          (*done)(text);
        },
        holder);
  }

  void run(const std::string& script) {
    eval(script, [this](const std::string& got) {
      if (got.rfind("<error", 0) == 0) check(false, "script ran (" + got + ")");
      next();
    });
  }

  void expect(const std::string& script, const std::string& want, const std::string& what) {
    eval(script, [this, want, what](const std::string& got) {
      check(got == want, what + " (got \"" + got + "\")");
      next();
    });
  }

  // Polls `script` until it gives `want` (5 s at most).
  void wait_for(const std::string& script, const std::string& want, const std::string& what,
                int tries = 100) {
    eval(script, [=, this](const std::string& got) {
      if (got == want || tries <= 1) {
        check(got == want, what + " (got \"" + got + "\")");
        next();
        return;
      }
      auto* again =
          new std::function<void()>([=, this] { wait_for(script, want, what, tries - 1); });
      g_timeout_add(
          50,
          [](gpointer p) {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return G_SOURCE_REMOVE;
          },
          again);
    });
  }

  // A real button press and release at the element's centre, through GDK and the web view's
  // own input handling.
  void pointer_click(const std::string& selector) {
    eval("(() => { const r = document.querySelector('" + selector +
             "').getBoundingClientRect();"
             " return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2); })()",
         [this](const std::string& at) {
           int x = 0, y = 0;
           if (std::sscanf(at.c_str(), "%d,%d", &x, &y) != 2) {
             check(false, "element position (got \"" + at + "\")");
             next();
             return;
           }
           GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view_));
           GdkDevice* pointer =
               gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
           for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
             GdkEvent* event = gdk_event_new(type);
             if (type == GDK_MOTION_NOTIFY) {
               event->motion.window = GDK_WINDOW(g_object_ref(window));
               event->motion.x = x;
               event->motion.y = y;
               event->motion.time = GDK_CURRENT_TIME;
             } else {
               event->button.window = GDK_WINDOW(g_object_ref(window));
               event->button.x = x;
               event->button.y = y;
               event->button.button = 1;
               event->button.time = GDK_CURRENT_TIME;
             }
             gdk_event_set_device(event, pointer);
             gtk_main_do_event(event);
             gdk_event_free(event);
           }
           next();
         });
  }

  // The window's answer to a resize below its minimum: the configure event the X server sends
  // once the new size is applied.
  void resize_below_minimum() {
    await_size_change("the window answered a resize below its minimum", [this](int w, int h) {
      check(w >= kMinWidth && h >= kMinHeight, "the window keeps its minimum size 1024x700 (got " +
                                                   std::to_string(w) + "x" + std::to_string(h) +
                                                   ")");
      await_size_change("the window came back to 1400x900", [this](int w, int h) {
        check(w == kWidth && h == kHeight, "the window is back to 1400x900 (got " +
                                               std::to_string(w) + "x" + std::to_string(h) + ")");
        next();
      });
      gtk_window_resize(window_, kWidth, kHeight);
    });
    gtk_window_resize(window_, 300, 200);
  }

  // Calls `then` with the new size at the first configure event that changes the window's
  // size; fails the check `what` when none comes in time.
  void await_size_change(std::string what, std::function<void(int, int)> then) {
    gtk_window_get_size(window_, &size_before_[0], &size_before_[1]);
    size_changed_ = std::move(then);
    await_timeout(std::move(what), [this] { size_changed_ = nullptr; });
  }

  // The size the X server gave the window (no decorations under a bare Xvfb).
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_ptr) {
    auto* self = static_cast<Driver*>(self_ptr);
    if (!self->size_changed_ || self->window_ == nullptr) return FALSE;
    const int w = event->width;
    const int h = event->height;
    if (w == self->size_before_[0] && h == self->size_before_[1]) return FALSE;
    auto then = std::move(self->size_changed_);
    self->size_changed_ = nullptr;
    self->cancel_timeout();
    then(w, h);
    return FALSE;
  }

  std::size_t refusals() const {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.message == kRefusedNavigation ? 1 : 0;
    return n;
  }

  // The host's policy decision on the navigation: it logs the refusal while deciding, on this
  // thread. Looked for at every turn of the main loop until it is there.
  void wait_for_refusal() {
    await_timeout("the web view's policy refused the navigation", [this] {
      if (refusal_poll_ != 0) g_source_remove(refusal_poll_);
      refusal_poll_ = 0;
    });
    refusal_poll_ = g_timeout_add(
        10,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Driver*>(p);
          if (self->refusals() <= self->refusals_before_) return G_SOURCE_CONTINUE;
          self->refusal_poll_ = 0;
          self->cancel_timeout();
          check(true, "the web view's policy refused the navigation");
          self->next();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // After kEventTimeoutMs: `what` failed; `give_up` stops the wait, and the run goes on.
  void await_timeout(std::string what, std::function<void()> give_up) {
    timeout_what_ = std::move(what);
    timeout_give_up_ = std::move(give_up);
    timeout_ = g_timeout_add(
        kEventTimeoutMs,
        [](gpointer p) {
          auto* self = static_cast<Driver*>(p);
          self->timeout_ = 0;
          check(false, self->timeout_what_ + " within 10 s");
          self->timeout_give_up_();
          self->next();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void cancel_timeout() {
    if (timeout_ != 0) g_source_remove(timeout_);
    timeout_ = 0;
  }

  void snapshot() {
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          auto* self = static_cast<Driver*>(p);
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (surface == nullptr) {
            check(false, std::string("snapshot: ") + (error ? error->message : "no surface"));
            if (error) g_error_free(error);
            self->next();
            return;
          }
          check(cairo_surface_write_to_png(surface, self->screenshot_.c_str()) ==
                    CAIRO_STATUS_SUCCESS,
                "screenshot saved to " + self->screenshot_.string());
          check(colours(surface) >= 3, "the screenshot shows a rendered page, not a blank view");
          cairo_surface_destroy(surface);
          self->next();
        },
        this);
  }

  // Distinct pixel values in the snapshot (a blank view has one).
  static std::size_t colours(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
    std::set<std::uint32_t> seen;
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < height && data != nullptr; y += 2) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < width; x += 2) seen.insert(row[x]);
    }
    cairo_surface_unmap_image(surface, image);
    return seen.size();
  }

  void close() {
    if (window_ != nullptr) {
      GtkWidget* w = GTK_WIDGET(window_);
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(w);
    }
  }

  fs::path screenshot_;
  fs::path data_dir_;
  const platform::log::Capture& log_;
  std::size_t refusals_before_ = 0;
  guint refusal_poll_ = 0;
  std::function<void(int, int)> size_changed_;
  int size_before_[2] = {0, 0};
  guint timeout_ = 0;
  std::string timeout_what_;
  std::function<void()> timeout_give_up_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<Next> steps_;
  std::size_t step_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCREENSHOT.png\n", argv[0]);
    return 2;
  }
  platform::log::init("ui=info");
  char pattern[] = "/tmp/velmora-smoke-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path data_dir = fs::path(pattern) / "webview";

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  platform::log::Capture log;  // the host's decisions, read by the driver
  Driver driver(argv[1], data_dir, log);
  driver.start();

  std::atomic<bool> closed_on_ui_thread{false};
  ui::WindowOptions options;
  options.title = kTitle;
  options.width = kWidth;
  options.height = kHeight;
  options.min_width = kMinWidth;
  options.min_height = kMinHeight;
  options.user_data_dir = data_dir;
  options.on_close = [&] { closed_on_ui_thread = true; };
  const int rc = ui::run_desktop(options, [](boost::asio::io_context& ui_context) {
    return ui::make_runtime(ui_context, examples::example_app());
  });
  check(rc == 0, "run_desktop returned 0 after the window closed");
  check(closed_on_ui_thread, "on_close ran before run_desktop returned");

  std::error_code ec;
  fs::remove_all(pattern, ec);
  std::printf("%zu failed\n", failures.size());
  return failures.empty() ? 0 : 1;
}
