// Desktop host: a GTK 3 window holding a WebKitGTK 4.1 view. GTK owns the calling thread; the
// runtime lives on its UI thread. Patch batches travel UI thread → GTK thread through a queue
// drained by an idle callback; events travel GTK thread → UI thread by posting.
// The page comes from our own `velmora://app/` scheme; every navigation elsewhere and every new
// window is refused, and script messages count only while our page is the one loaded.
// With an application id the window is a GtkApplication's unique instance on the session bus, so
// that a second start of the program brings it to the front instead of opening another.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <platform/log.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "page.h"
#include "ui/host.h"
#include "ui_thread.h"

namespace ui {
namespace {

constexpr std::string_view kTarget = "ui";
constexpr char kScheme[] = "velmora";
constexpr std::string_view kPageUri = "velmora://app/";
constexpr char kHandler[] = "velmora";
constexpr std::size_t kMessageLimit = 1024 * 1024;
// The window's icon in the sizes window managers and task bars pick from, each drawn from the
// SVG. No larger one: a 256 px icon alone (65,538 values in _NET_WM_ICON) is read back as empty
// by tools such as xprop, and task bars scale 128 up as well as 256 down.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128};

bool is_our_page(const char* uri) {
  return uri != nullptr && std::string_view(uri).substr(0, kPageUri.size()) == kPageUri;
}

class DesktopWindow;

// What the UI thread's patch sinks share with the GTK thread.
struct PatchQueue {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, std::string>> batches;  // guarded by mutex
  bool scheduled = false;                                     // guarded by mutex
  DesktopWindow* owner = nullptr;  // only touched on the GTK thread; null once it is gone
};

class DesktopWindow {
 public:
  DesktopWindow(const WindowOptions& options, detail::UiThread& ui)
      : options_(options), ui_(ui), queue_(std::make_shared<PatchQueue>()) {
    queue_->owner = this;
  }

  ~DesktopWindow() {
    queue_->owner = nullptr;
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    // Its last reference gives the id on the bus back.
    if (app_ != nullptr) {
      g_signal_handlers_disconnect_by_data(app_, this);
      g_object_unref(app_);
    }
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  void open() {
    context_ = make_context();
    webkit_web_context_register_uri_scheme(context_, kScheme, &DesktopWindow::on_scheme_request,
                                           this, nullptr);

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, "script-message-received::velmora",
                     G_CALLBACK(&DesktopWindow::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, kHandler);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    g_object_set(settings, "enable-developer-extras", FALSE,
                 "javascript-can-open-windows-automatically", FALSE, "allow-modal-dialogs", FALSE,
                 nullptr);
    // Our pages are flat inline-styled DOM: the compositing path only costs the web process
    // about 100 MB more resident memory without drawing anything better or sooner.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopWindow::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&DesktopWindow::on_web_process_terminated), this);
    // The web view's own menu (back, forward, reload, in the system's words) has nothing to do
    // on our one page.
    g_signal_connect(view_, "context-menu", G_CALLBACK(&DesktopWindow::on_context_menu), nullptr);

    // Before the first paint: the view draws this colour until the page has drawn its own.
    GdkRGBA background;
    if (!options_.background.empty() && gdk_rgba_parse(&background, options_.background.c_str()))
      webkit_web_view_set_background_color(view_, &background);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    set_icon();
    register_application();
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (options_.min_width > 0 || options_.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options_.min_width;
      hints.min_height = options_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::on_destroy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
  }

 private:
  void set_icon() {
    if (options_.icon_svg.empty()) return;
    GList* icons = nullptr;
    GError* error = nullptr;
    for (int size : kIconSizes) {
      GdkPixbuf* icon = render_icon(size, &error);
      if (icon == nullptr) break;
      icons = g_list_append(icons, icon);
    }
    if (error == nullptr) gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
    if (error != nullptr) {
      platform::log::warn(kTarget, "The window has no icon: {}",
                          platform::log::escape_control(error->message));
      g_error_free(error);
    }
  }

  // The SVG drawn at `size` × `size`; null with `error` set when it cannot be.
  GdkPixbuf* render_icon(int size, GError** error) const {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", error);
    if (loader == nullptr) return nullptr;
    gdk_pixbuf_loader_set_size(loader, size, size);
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options_.icon_svg.data()),
                                options_.icon_svg.size(), error) &&
        gdk_pixbuf_loader_close(loader, error)) {
      if (GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader); drawn != nullptr) {
        icon = GDK_PIXBUF(g_object_ref(drawn));
      } else {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "nothing drawn");
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
  }

  void register_application() {
    const std::string& id = options_.application_id;
    if (id.empty()) return;
    if (!g_application_id_is_valid(id.c_str())) {
      platform::log::warn(kTarget, "Not a valid application id; the window is not registered");
      return;
    }
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(&DesktopWindow::on_activate), this);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      platform::log::warn(kTarget,
                          "No session bus: a second start cannot bring the window back: {}",
                          platform::log::escape_control(error != nullptr ? error->message : ""));
      if (error != nullptr) g_error_free(error);
      return;
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      platform::log::warn(kTarget, "Another process holds the window's application id");
      return;
    }
    gtk_window_set_application(GTK_WINDOW(window_), app_);
  }

  // Another start of the program asked for the window (present_window): GtkApplication has
  // already taken its startup notification id, which lets the window manager give it the focus.
  static void on_activate(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    if (self->window_ == nullptr) return;
    platform::log::info(kTarget, "Brought the window to the front for a second start");
    gtk_window_present(GTK_WINDOW(self->window_));
  }

  WebKitWebContext* make_context() {
    if (options_.user_data_dir.empty()) return webkit_web_context_new();
    const std::string data = options_.user_data_dir.string();
    const std::string cache = (options_.user_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
  }

  // --- page → runtime -------------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view path = webkit_uri_scheme_request_get_path(request)
                                      ? webkit_uri_scheme_request_get_path(request)
                                      : "";
    std::string body;
    const char* type = nullptr;
    if (is_our_page(uri) && path == "/") {
      body = detail::page_html(self->options_, "shim.js");
      type = "text/html";
    } else if (is_our_page(uri) && path == "/shim.js") {
      body = std::string(detail::shim_js());
      type = "text/javascript";
    } else {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = body.size();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                detail::content_security_policy("").c_str());
    soup_message_headers_append(headers, "Content-Type",
                                (std::string(type) + "; charset=utf-8").c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    // Only our own page, fully loaded, speaks for the person at the window.
    if (self->page_ == 0 || !is_our_page(webkit_web_view_get_uri(self->view_))) {
      platform::log::warn(kTarget, "Dropped a script message from outside our page");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    if (message.size() > kMessageLimit) return;
    self->ui_.post([message = std::move(message)](Bridge& bridge) { bridge.deliver(message); });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    const char* uri = nullptr;
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        uri = webkit_uri_request_get_uri(
            webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
        break;
      default:  // new windows: never
        break;
    }
    if (is_our_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      // The address itself is not logged: it may come from outside.
      platform::log::warn(kTarget, "Refused a navigation away from the page");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // --- page life ------------------------------------------------------------------------------

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
      self->page_gone();
    } else if (event == WEBKIT_LOAD_FINISHED && is_our_page(webkit_web_view_get_uri(view))) {
      // A fresh page: the runtime sends it the whole tree, and batches meant for an earlier
      // page are dropped by their generation.
      const std::uint64_t page = ++self->pages_;
      self->page_ = page;
      std::weak_ptr<PatchQueue> weak = self->queue_;
      self->ui_.post([weak, page](Bridge& bridge) {
        bridge.attach([weak, page](std::string batch) {
          if (auto queue = weak.lock()) push(queue, page, std::move(batch));
        });
      });
      platform::log::info(kTarget, "Page loaded");
    }
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    platform::log::warn(kTarget, "The web view's process ended; reloading the page");
    self->page_gone();
    webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<DesktopWindow*>(self_ptr);
    self->page_gone();
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  void page_gone() {
    if (page_ == 0) return;
    page_ = 0;
    ui_.post([](Bridge& bridge) { bridge.detach(); });
  }

  // --- runtime → page -------------------------------------------------------------------------

  // UI thread: queue a batch and make sure one idle callback will drain the queue in order.
  static void push(const std::shared_ptr<PatchQueue>& queue, std::uint64_t page,
                   std::string batch) {
    std::lock_guard lock(queue->mutex);
    queue->batches.emplace_back(page, std::move(batch));
    if (queue->scheduled) return;
    queue->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &DesktopWindow::drain,
                    new std::shared_ptr<PatchQueue>(queue),
                    [](gpointer p) { delete static_cast<std::shared_ptr<PatchQueue>*>(p); });
  }

  // GTK thread.
  static gboolean drain(gpointer queue_ptr) {
    const auto& queue = *static_cast<std::shared_ptr<PatchQueue>*>(queue_ptr);
    std::deque<std::pair<std::uint64_t, std::string>> batches;
    {
      std::lock_guard lock(queue->mutex);
      batches.swap(queue->batches);
      queue->scheduled = false;
    }
    DesktopWindow* self = queue->owner;
    if (self == nullptr || self->view_ == nullptr) return G_SOURCE_REMOVE;
    for (auto& [page, batch] : batches) {
      if (page == self->page_) self->apply(batch);
    }
    return G_SOURCE_REMOVE;
  }

  // The batch goes in as an argument of the call, never as script text.
  void apply(const std::string& batch) {
    if (!g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
      platform::log::error(kTarget, "Dropped a patch batch that is not UTF-8");
      return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    webkit_web_view_call_async_javascript_function(view_, "velmoraApply(batch);", -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, &DesktopWindow::applied, nullptr);
  }

  static void applied(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        platform::log::warn(kTarget, "The page refused a patch batch: {}",
                            platform::log::escape_control(error->message));
      g_error_free(error);
    }
  }

  WindowOptions options_;
  detail::UiThread& ui_;
  std::shared_ptr<PatchQueue> queue_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkApplication* app_ = nullptr;  // null: not registered
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  std::uint64_t pages_ = 0;        // pages loaded so far
  std::uint64_t page_ = 0;         // generation of the page on screen; 0 while none is ready
};

// A select element's open list is a tree view in a popup window of the web view's: drawn in the
// given colours, like the page's fields, rather than in the theme's grey.
void style_lists(const WindowOptions& options) {
  std::string css;
  if (!options.list_background.empty())
    css += "webkitwebview treeview.view { background-color: " + options.list_background + "; }\n";
  if (!options.list_text.empty())
    css += "webkitwebview treeview.view { color: " + options.list_text + "; }\n";
  if (!options.list_highlight.empty()) {
    css += "webkitwebview treeview.view:selected { background-color: " + options.list_highlight +
           "; }\n";
  }
  if (css.empty()) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error)) {
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    platform::log::warn(kTarget, "The select lists keep the theme's colours: {}",
                        platform::log::escape_control(error != nullptr ? error->message : ""));
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(provider);  // the screen keeps its own reference
}

// SIGINT and SIGTERM end the window's loop like its close button does, so on_close and the
// caller's own shutdown still run. Dispatched on the GTK thread (also once gtk_main starts, for
// a signal that came before).
gboolean on_termination_signal(gpointer) {
  platform::log::info(kTarget, "Closing the window on a termination signal");
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_desktop(const WindowOptions& options, AppFactory factory) {
  if (!gtk_init_check(nullptr, nullptr)) {
    platform::log::error(kTarget, "Cannot open a display for the window");
    return 1;
  }
  // A dark page in a light frame would show a light title bar and light select lists.
  if (options.color_scheme == "dark")
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  style_lists(options);
  const guint on_int = g_unix_signal_add(SIGINT, &on_termination_signal, nullptr);
  const guint on_term = g_unix_signal_add(SIGTERM, &on_termination_signal, nullptr);
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);

  detail::UiThread ui(std::move(factory), options.on_close);
  {
    DesktopWindow window(options, ui);
    window.open();
    if (options.on_open) options.on_open("");
    gtk_main();
    // The window is closed: the runtime ends before the GTK objects it could still reach.
    ui.stop();
  }
  g_source_remove(on_int);
  g_source_remove(on_term);
  return 0;
}

}  // namespace ui
