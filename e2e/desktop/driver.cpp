/*
 * Runs a GUI test as a chain of callbacks on the GTK main loop: a step starts its work and
 * returns, and whatever finishes that work calls next(), which starts the following step. Each
 * step must therefore reach next() exactly once, on its failing paths too, so a failed check is
 * recorded and the run goes on. Scripts go to the page through eval(), whose result comes back as
 * text. Waits for an outside event pair a poll or a signal handler with the single timeout slot,
 * and whichever side ends first stops the other. Closing the window clears view_, after which
 * eval() drops its callback and the chain stops.
 */
#include "driver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

namespace e2e::desktop {

namespace {

// Compared for equality with whole log messages in refusals(), so it must match the host's wording
// exactly; with any difference refused_navigation() runs into its timeout.
constexpr char kRefusedNavigation[] = "Refused a navigation away from the page";
// How long one awaited event (a policy decision, a configure event) may take.
constexpr guint kEventTimeoutMs = 10000;

std::vector<std::string>& failures() {
  static std::vector<std::string> list;
  return list;
}

// Distinct pixel values in the snapshot (a blank view has one).
std::size_t colours(cairo_surface_t* surface) {
  // A snapshot surface need not be an image surface, so it is mapped to one to reach its pixels,
  // and unmapped again before the caller destroys it.
  cairo_surface_flush(surface);
  cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
  std::set<std::uint32_t> seen;
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  // Every second pixel of every second row is enough, a quarter of the work: 1000x700 gives 500 x
  // 350 = 175,000 samples. Without pixel data the set stays empty and the result is 0.
  for (int y = 0; y < height && data != nullptr; y += 2) {
    // The stride counts bytes and may include padding, so the row is located on the byte pointer
    // before it is read as 32-bit pixels.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; x += 2) seen.insert(row[x]);
  }
  cairo_surface_unmap_image(surface, image);
  return seen.size();
}

}  // namespace

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  // Flushed per line, so the results so far are visible even if the process dies in a later step.
  std::fflush(stdout);
  if (!ok) failures().push_back(what);
}

bool failed() { return !failures().empty(); }

// Escapes backslash, single quote and newline, since each would otherwise change or end the
// single-quoted literal: it's becomes 'it\'s'.
std::string js_string(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\':
      case '\'':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

// A missing element gives '' and no exception, so wait_for() can poll for text in an element that
// the page has yet to create.
std::string text_of(const std::string& selector) {
  return "(document.querySelector(" + js_string(selector) + ")?.textContent ?? '')";
}

// Setting value from a script fires no input event, so one is dispatched by hand; it bubbles to
// reach handlers placed on ancestors. With no matching element f is null, the script throws and
// run() records the failure.
std::string type_into(const std::string& selector, const std::string& value) {
  return "(() => { const f = document.querySelector(" + js_string(selector) +
         "); f.focus(); f.value = " + js_string(value) +
         "; f.dispatchEvent(new Event('input', { bubbles: true })); return 'done'; })()";
}

std::string click_button(const std::string& label) {
  return "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent "
         "=== " +
         js_string(label) + "); b.click(); return 'done'; })()";
}

// The log is kept by reference, so the caller's Capture must outlive the driver.
Driver::Driver(ExpectedWindow expected, std::vector<Step> steps, int give_up_after_s,
               const platform::log::Capture& log)
    : expected_(std::move(expected)),
      steps_(std::move(steps)),
      give_up_after_s_(give_up_after_s),
      log_(log) {}

// Both timers hold a plain pointer to this driver, which must stay alive while they are pending.
void Driver::start() {
  g_timeout_add(50, &Driver::find_window, this);
  // Whatever happens, the window closes and the test ends.
  g_timeout_add_seconds(give_up_after_s_, &Driver::give_up, this);
}

// Closing also clears view_, so a wait_for() still polling ends at its next eval() and no further
// step starts from it.
gboolean Driver::give_up(gpointer self_ptr) {
  auto* self = static_cast<Driver*>(self_ptr);
  check(false, "the smoke run finished within " + std::to_string(self->give_up_after_s_) + " s");
  self->close();
  return G_SOURCE_REMOVE;
}

gboolean Driver::find_window(gpointer self_ptr) {
  auto* self = static_cast<Driver*>(self_ptr);
  GList* windows = gtk_window_list_toplevels();
  // The host's window is recognised as a mapped toplevel whose direct child is a web view. The
  // loop doesn't stop at a match, so the last one found is used.
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child) &&
        gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      self->window_ = GTK_WINDOW(w->data);
      self->view_ = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  // Not there yet: the timer looks again in 50 ms, until give_up() ends the run.
  if (self->view_ == nullptr) return G_SOURCE_CONTINUE;
  // Before GTK's own handler, which ends the emission.
  g_signal_connect(self->window_, "configure-event", G_CALLBACK(&Driver::on_configure), self);
  self->check_window();
  self->next();
  return G_SOURCE_REMOVE;
}

void Driver::check_window() {
  check(std::string(gtk_window_get_title(window_)) == expected_.title,
        "window title \"" + expected_.title + "\"");
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  check(w == expected_.width && h == expected_.height,
        "inner size " + std::to_string(expected_.width) + "x" + std::to_string(expected_.height) +
            " (got " + std::to_string(w) + "x" + std::to_string(h) + ")");
  WebKitWebsiteDataManager* data =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
  const char* base = webkit_website_data_manager_get_base_data_directory(data);
  // The null test comes first because a path can't be built from a null pointer.
  check(base != nullptr && std::filesystem::path(base) == expected_.data_dir,
        "website data in " + expected_.data_dir.string());
}

void Driver::next() {
  // Running out of steps does nothing, so the window stays open until close() is called or
  // give_up() fires.
  if (step_ >= steps_.size()) return;
  // The index moves on before the step runs, because a step may call next() before it returns, as
  // icon_property_holds() does.
  auto step = steps_[step_++];
  step();
}

void Driver::after(int ms, std::function<void()> then) {
  // A C callback carries just one pointer, so the function moves to the heap; the callback takes
  // ownership and frees it after its single call.
  auto* f = new std::function<void()>(std::move(then));
  g_timeout_add(
      ms,
      [](gpointer p) {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      f);
}

void Driver::eval(const std::string& script, std::function<void(std::string)> done) {
  // After close() there is no view: `done` is never called, which is what stops the chain of
  // steps.
  if (view_ == nullptr) return;
  auto* holder = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> done(
            static_cast<std::function<void(std::string)>*>(p));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // Failures travel in the same string as results, as text starting with "<error", the
        // prefix that run() looks for. A null or undefined result arrives as its JavaScript text.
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

void Driver::run(const std::string& script) {
  eval(script, [this](const std::string& got) {
    // Only an exception or evaluation error fails here; the script's own value is ignored. The
    // next step follows either way.
    if (got.rfind("<error", 0) == 0) check(false, "script ran (" + got + ")");
    next();
  });
}

void Driver::expect(const std::string& script, const std::string& want, const std::string& what) {
  eval(script, [this, want, what](const std::string& got) {
    // The comparison is between texts, so a script giving the number 3 is expected as "3".
    check(got == want, what + " (got \"" + got + "\")");
    next();
  });
}

void Driver::wait_for(const std::string& script, const std::string& want, const std::string& what,
                      int timeout_ms) {
  // The callbacks run after this call has returned, so they capture copies of the strings, not the
  // references.
  eval(script, [=, this](const std::string& got) {
    // The script is tried once more when the time is used up. With 10000 ms that makes 200 pauses
    // of 50 ms and up to 201 evaluations; the time the evaluations take is not counted, so the
    // real limit is a little longer.
    if (got == want || timeout_ms <= 0) {
      check(got == want, what + " (got \"" + got + "\")");
      next();
      return;
    }
    after(50, [=, this] { wait_for(script, want, what, timeout_ms - 50); });
  });
}

void Driver::pointer_click(const std::string& selector) {
  // A bad position makes click_centre() call next() itself and skip this callback, so the run
  // advances once on either path.
  click_centre(selector, [this] { next(); });
}

void Driver::click_centre(const std::string& selector, std::function<void()> then) {
  // The page measures the centre and returns it as "x,y" in view coordinates: a box at 100,20 of
  // 51x30 gives 125.5 and 35, rounded to "126,35".
  eval("(() => { const r = document.querySelector(" + js_string(selector) +
           ").getBoundingClientRect();"
           " return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2); })()",
       [this, then = std::move(then)](const std::string& at) {
         int x = 0, y = 0;
         // Also catches a selector without a match: the script throws, and its "<error" text holds
         // no two numbers.
         if (std::sscanf(at.c_str(), "%d,%d", &x, &y) != 2) {
           check(false, "element position (got \"" + at + "\")");
           next();
           return;
         }
         GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view_));
         GdkDevice* pointer =
             gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
         // The motion comes first, so the page has the pointer over the element before the button
         // goes down.
         for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
           GdkEvent* event = gdk_event_new(type);
           if (type == GDK_MOTION_NOTIFY) {
             // gdk_event_free() drops a reference to the event's window, so the event needs one of
             // its own; without it the view's window would lose a reference per event.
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
           // Delivered directly to GTK, without passing through the X server.
           gtk_main_do_event(event);
           gdk_event_free(event);
         }
         then();
       });
}

namespace {

// The list a select element popped up: WebKitGTK shows it in a mapped popup window of its own.
GtkWidget* open_menu() {
  // Any mapped popup toplevel counts, and the last one listed wins; null means none is open. The
  // widget is borrowed, and only the list itself is freed.
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

bool Driver::click_through_server(const std::string& at, unsigned button) {
  int x = 0, y = 0;
  if (std::sscanf(at.c_str(), "%d,%d", &x, &y) != 2) {
    // next() has already been called here, so a caller that gets false must just return, or the
    // run would advance twice.
    check(false, "element position (got \"" + at + "\")");
    next();
    return false;
  }
  // XTest takes screen coordinates, so the position in the view is shifted by the view's origin:
  // "126,35" in a view at 200,100 becomes 326,135.
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &origin_x, &origin_y);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, origin_x + x, origin_y + y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  // Xlib buffers requests; the flush sends them now, since nothing here waits for a reply that
  // would do so.
  XFlush(display);
  return true;
}

void Driver::open_list(const std::string& selector, const std::filesystem::path& png,
                       ListInspector inspect) {
  struct Pending {
    Driver* self;
    std::filesystem::path png;
    ListInspector inspect;
  };
  // Shared by the callbacks below, which outlive this call and each other.
  auto pending = std::make_shared<Pending>(Pending{this, png, std::move(inspect)});
  // Through the X server, as a mouse would: the list grabs the server's pointer when it opens.
  eval("(() => { const r = document.querySelector(" + js_string(selector) +
           ").getBoundingClientRect();"
           " return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2); })()",
       [this, pending](const std::string& at) {
         if (!click_through_server(at, 1)) return;
         // The poll source owns this heap copy, and its destroy function deletes it whether the
         // poll succeeds or the timeout removes it.
         auto* poll_data = new std::shared_ptr<Pending>(pending);
         const guint poll = g_timeout_add_full(
             G_PRIORITY_DEFAULT, 50,
             [](gpointer p) -> gboolean {
               const auto& pending = *static_cast<std::shared_ptr<Pending>*>(p);
               if (open_menu() == nullptr) return G_SOURCE_CONTINUE;
               // Stops the timeout before going on, since its handler would remove a poll that has
               // already ended and call next() a second time. The delayed callback captures its
               // own copy of the shared pointer, because the poll's copy goes when this returns.
               pending->self->cancel_timeout();
               // Its first drawing, then the screen as the person sees it.
               pending->self->after(500, [pending] {
                 // Looked up again, because the list may have closed during the 500 ms.
                 GtkWidget* menu = open_menu();
                 // The list is a window of its own, so a picture of the web view would lack it;
                 // the root window shows both. The picture starts at 0,0, so the list's screen
                 // origin is also its place in the picture.
                 GdkWindow* root = gdk_get_default_root_window();
                 GdkPixbuf* screen = gdk_pixbuf_get_from_window(
                     root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
                 check(menu != nullptr && screen != nullptr, "the select's list stays open");
                 if (menu != nullptr && screen != nullptr) {
                   GdkWindow* menu_window = gtk_widget_get_window(menu);
                   GdkRectangle place{};
                   gdk_window_get_origin(menu_window, &place.x, &place.y);
                   place.width = gdk_window_get_width(menu_window);
                   place.height = gdk_window_get_height(menu_window);
                   check(gdk_pixbuf_save(screen, pending->png.c_str(), "png", nullptr, nullptr),
                         "screenshot saved to " + pending->png.string());
                   // The picture is borrowed for the length of this call; an inspector that keeps
                   // it must take its own reference.
                   pending->inspect(screen, place);
                   gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
                 }
                 if (screen != nullptr) g_object_unref(screen);
                 pending->self->next();
               });
               return G_SOURCE_REMOVE;
             },
             poll_data, [](gpointer p) { delete static_cast<std::shared_ptr<Pending>*>(p); });
         await_timeout("the select's list opened", [poll] { g_source_remove(poll); });
       });
}

void Driver::right_click_opens_nothing(const std::string& selector) {
  eval(
      "(() => { window.__contextMenus = 0; document.addEventListener('contextmenu', () => {"
      " window.__contextMenus++; }, true); const r = document.querySelector(" +
          js_string(selector) +
          ").getBoundingClientRect();"
          " return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2); })()",
      [this](const std::string& at) {
        // Button 3 is the right button. The script has installed its counter before returning the
        // position, so the click can't come too early, and it listens in the capture phase, ahead
        // of handlers on the elements below.
        if (!click_through_server(at, 3)) return;
        // The web view asks for its menu right after the page's event; a menu that opens shows
        // within this wait.
        auto look = std::make_shared<std::function<void(int)>>();
        *look = [this, look](int left_ms) {
          eval("String(window.__contextMenus)", [this, look, left_ms](const std::string& seen) {
            // Still "0" means that the event has not reached the page: look again in 50 ms, for up
            // to 10 s. Any other text, an error included, ends the polling and is judged by the
            // check.
            if (seen == "0" && left_ms > 0) {
              after(50, [look, left_ms] { (*look)(left_ms - 50); });
              return;
            }
            check(seen == "1", "the page saw the right click (" + seen + ")");
            after(700, [this] {
              GtkWidget* menu = open_menu();
              check(menu == nullptr, "a right click opens no menu");
              // A menu left open would be in the way of the following steps, so it is closed even
              // though the check has failed.
              if (menu != nullptr) gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
              next();
            });
          });
        };
        (*look)(static_cast<int>(kEventTimeoutMs));
      });
}

void Driver::icon_property_holds(int size) {
  // xprop is a separate process and finds the window by its X id, so it reads what the server
  // holds and not GTK's own copy. The call blocks the main loop until xprop exits.
  const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window_)));
  const std::string id = std::to_string(xid);
  gchar* out = nullptr;
  gint status = 1;
  const gchar* argv[] = {"xprop", "-id", id.c_str(), "_NET_WM_ICON", nullptr};
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &out, nullptr, &status, &error);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  if (error != nullptr) {
    text = error->message;
    g_error_free(error);
  }
  // Matches the heading xprop prints for an icon: size 48 looks for "Icon (48 x 48)". The property
  // may hold several sizes; one match is enough.
  const std::string want = "Icon (" + std::to_string(size) + " x " + std::to_string(size) + ")";
  check(ran && status == 0 && text.find(want) != std::string::npos,
        "_NET_WM_ICON holds the " + std::to_string(size) + " px icon (xprop: \"" +
            text.substr(0, 80) + "\")");
  next();
}

std::size_t Driver::refusals() const {
  std::size_t n = 0;
  for (const auto& line : log_.lines()) n += line.message == kRefusedNavigation ? 1 : 0;
  return n;
}

void Driver::refused_navigation(const std::string& script) {
  // Counted before the script runs, as the log may hold refusals from earlier steps: with 2
  // already there, the poll waits for a third.
  refusals_before_ = refusals();
  eval(script, [this](const std::string&) {
    // The host logs its refusal on this thread while it decides; looked for every 10 ms.
    const guint poll = g_timeout_add(
        10,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Driver*>(p);
          if (self->refusals() <= self->refusals_before_) return G_SOURCE_CONTINUE;
          self->cancel_timeout();
          check(true, "the web view's policy refused the navigation");
          self->next();
          return G_SOURCE_REMOVE;
        },
        this);
    await_timeout("the web view's policy refused the navigation",
                  [poll] { g_source_remove(poll); });
  });
}

gboolean Driver::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_ptr) {
  auto* self = static_cast<Driver*>(self_ptr);
  // The handler stays connected for the life of the window, but acts only while
  // await_size_change() has a callback waiting. It returns FALSE throughout, so GTK's own handling
  // still follows.
  if (!self->size_changed_ || self->window_ == nullptr) return FALSE;
  const int w = event->width;
  const int h = event->height;
  // A configure event also comes when a window merely moves; one with the old size is not the
  // awaited change.
  if (w == self->size_before_[0] && h == self->size_before_[1]) return FALSE;
  // The callback is taken out and the timeout cancelled before the call, because the callback may
  // start another wait that fills the same fields, as resize_below_minimum() does. Clearing them
  // afterwards would wipe out that new wait.
  auto then = std::move(self->size_changed_);
  self->size_changed_ = nullptr;
  self->cancel_timeout();
  then(w, h);
  return FALSE;
}

void Driver::await_size_change(std::string what, std::function<void(int, int)> then) {
  gtk_window_get_size(window_, &size_before_[0], &size_before_[1]);
  size_changed_ = std::move(then);
  // On timeout the callback is dropped, so a late configure event can't advance the run again.
  await_timeout(std::move(what), [this] { size_changed_ = nullptr; });
}

void Driver::await_timeout(std::string what, std::function<void()> give_up) {
  // There is one slot for the text, the cleanup and the timer, so only one wait may be pending; a
  // successful wait calls cancel_timeout() before it goes on.
  timeout_what_ = std::move(what);
  timeout_give_up_ = std::move(give_up);
  timeout_ = g_timeout_add(
      kEventTimeoutMs,
      [](gpointer p) {
        auto* self = static_cast<Driver*>(p);
        // This source ends by returning G_SOURCE_REMOVE, so its id is forgotten first; a later
        // cancel_timeout() must not remove it again.
        self->timeout_ = 0;
        check(false,
              self->timeout_what_ + " within " + std::to_string(kEventTimeoutMs / 1000) + " s");
        // The cleanup stops the poll or handler before next() runs, as the next step may start a
        // wait of its own.
        self->timeout_give_up_();
        self->next();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Driver::cancel_timeout() {
  if (timeout_ != 0) g_source_remove(timeout_);
  timeout_ = 0;
}

void Driver::resize_below_minimum() {
  const ExpectedWindow& e = expected_;
  auto size = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
  // Both waits are armed before their resize request, so the size to compare with is the one from
  // before it. The copy capture also copies the expected window behind the reference `e`. A window
  // that doesn't change size at all fails through the timeout.
  await_size_change("the window answered a resize below its minimum", [=, this](int w, int h) {
    check(w >= e.min_width && h >= e.min_height, "the window keeps its minimum size " +
                                                     size(e.min_width, e.min_height) + " (got " +
                                                     size(w, h) + ")");
    await_size_change(
        "the window came back to " + size(e.width, e.height), [=, this](int w, int h) {
          check(w == e.width && h == e.height,
                "the window is back to " + size(e.width, e.height) + " (got " + size(w, h) + ")");
          next();
        });
    gtk_window_resize(window_, e.width, e.height);
  });
  gtk_window_resize(window_, 300, 200);
}

void Driver::snapshot(const std::filesystem::path& png) {
  auto* path = new std::filesystem::path(png);
  // The callback's one data pointer carries the path, so the driver travels as data attached to
  // the view.
  g_object_set_data(G_OBJECT(view_), "e2e-driver", this);
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        auto* self = static_cast<Driver*>(g_object_get_data(view, "e2e-driver"));
        std::unique_ptr<std::filesystem::path> path(static_cast<std::filesystem::path*>(p));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (surface == nullptr) {
          check(false, std::string("snapshot: ") + (error ? error->message : "no surface"));
          if (error) g_error_free(error);
          self->next();
          return;
        }
        check(cairo_surface_write_to_png(surface, path->c_str()) == CAIRO_STATUS_SUCCESS,
              "screenshot saved to " + path->string());
        // A blank view gives a single colour; text or a box on a background gives at least a few,
        // hence the low bound of 3.
        check(colours(surface) >= 3, "the screenshot shows a rendered page, not a blank view");
        cairo_surface_destroy(surface);
        self->next();
      },
      path);
}

void Driver::close() {
  if (window_ != nullptr) {
    GtkWidget* w = GTK_WIDGET(window_);
    // Both pointers are cleared before the destroy, so handlers that run during it see no window,
    // and a second close() does nothing.
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
  }
}

}  // namespace e2e::desktop
