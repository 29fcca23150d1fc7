// A second start of the hub on a desktop (run it under Xvfb with a session bus): the real
// velmora_central opens its window, dark and with its icon; another window covers it; a second
// start in the same folder ends at once with 0, starts no other window and brings the first
// one above the cover; the database service the first started still answers. A screenshot of
// the screen after the second start goes to OUTDIR/hub_second_start.png.
// Usage: hub_second_start VELMORA_CENTRAL OUTDIR   (exit 0: passed, 1: failed)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <loopback_block.h>
#include <netinet/in.h>
#include <platform/process.h>
#include <platform/tcp_probe.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTitle[] = "Velmora Central";
bool g_failed = false;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) g_failed = true;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<std::string> window_name(Display* display, Window window) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || name == nullptr) return std::nullopt;
  std::string text = name;
  XFree(name);
  return text;
}

// The root's viewable children titled kTitle, bottom to top (no window manager: the hub's
// toplevel is a child of the root).
std::vector<Window> hub_windows(Display* display) {
  std::vector<Window> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return found;
  }
  // A window listed here may be gone by the time it is read (GTK's and WebKit's short-lived
  // ones): its BadWindow is ignored instead of ending the test.
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (window_name(display, children[i]) == kTitle &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found.push_back(children[i]);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  if (children) XFree(children);
  return found;
}

// Index in the root's stacking order (bottom = 0), or -1.
int stacking_index(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int index = -1;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == window) index = static_cast<int>(i);
    }
    if (children) XFree(children);
  }
  return index;
}

std::string string_property(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) value.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return value;
}

// The sizes (width x height) of the images in the window's _NET_WM_ICON.
std::vector<std::string> icon_sizes(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> sizes;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 22,
                         False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= items;) {
      const unsigned long w = values[i], h = values[i + 1];
      sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
      i += 2 + w * h;
    }
    XFree(data);
  }
  return sizes;
}

std::optional<int> wait_exit(platform::process::Child& child, std::chrono::seconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (auto raw = child.try_wait())
      return WIFEXITED(*raw) ? WEXITSTATUS(*raw) : 128 + WTERMSIG(*raw);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s VELMORA_CENTRAL OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[2]);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: run under dbus-run-session\n");
    return 1;
  }

  char pattern[] = "/tmp/hub-second-start-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "cwd");
  fs::create_directories(root / "local");
  const int port = platform::test_support::free_loopback_block_port();

  auto start = [&](const char* log) {
    platform::process::SpawnOptions options{argv[1], {}};
    options.working_dir = root / "cwd";
    options.env = {{"LOCALAPPDATA", (root / "local").string()},
                   {"AMBERLODE_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                   {"NO_COLOR", "1"},
                   {"HOME", root.string()},
                   {"DISPLAY", std::getenv("DISPLAY")},
                   {"DBUS_SESSION_BUS_ADDRESS", bus}};
    options.output_file = root / log;
    return platform::process::spawn(options);
  };

  auto first = start("first.out");
  if (!first) {
    std::fprintf(stderr, "cannot start the hub: %s\n", first.error().display().c_str());
    return 1;
  }
  std::vector<Window> windows;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       windows.empty() && std::chrono::steady_clock::now() < deadline && first->is_running();) {
    std::this_thread::sleep_for(100ms);
    windows = hub_windows(display);
  }
  check(windows.size() == 1, "the first start opens its window");
  // Recorded once the window is registered on the session bus.
  const fs::path lock = root / "cwd" / "velmora-central.lock";
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       read_all(lock).find(" desktop org.velmora.central.h") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  check(read_all(lock).find(" desktop org.velmora.central.h") != std::string::npos,
        "the running window is recorded in the lock file");

  if (windows.size() == 1) {
    const Window hub = windows.front();
    check(string_property(display, hub, "_GTK_THEME_VARIANT") == "dark",
          "the window asks for the dark variant of its theme");
    const auto sizes = icon_sizes(display, hub);
    std::string listed;
    for (const auto& size : sizes) listed += " " + size;
    check(sizes.size() > 1 && sizes.back() == "128x128",
          "the window has its icon, up to 128 px (" + (sizes.empty() ? " none" : listed) + ")");

    // A window of another program over the whole screen.
    const Window cover =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1600, 1000, 0, 0, 0x808080);
    XMapRaised(display, cover);
    XSync(display, False);
    std::this_thread::sleep_for(300ms);
    check(stacking_index(display, hub) < stacking_index(display, cover),
          "the cover lies over the hub's window");

    auto second = start("second.out");
    const auto status = second ? wait_exit(*second, 30s) : std::nullopt;
    check(status == 0, "the second start ends with 0");
    bool raised = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !raised && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      raised = stacking_index(display, hub) > stacking_index(display, cover);
    }
    check(raised, "the second start brought the running window to the front");
    check(hub_windows(display).size() == 1, "one hub window, no second one");
    check(first->is_running(), "the first hub still runs");
    check(platform::net::can_connect("127.0.0.1:" + std::to_string(port), 2s),
          "the database service it started still answers");
    const std::string second_log = read_all(root / "second.out");
    check(second_log.find("Amberlode") == std::string::npos,
          "the second start neither checked nor started the database service");

    // What the screen shows where the window lies, once it has drawn itself again: not the
    // cover's grey.
    std::this_thread::sleep_for(1s);
    GdkWindow* screen = gdk_get_default_root_window();
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, gdk_window_get_width(screen),
                                                     gdk_window_get_height(screen))) {
      gdk_pixbuf_save(shot, (out / "hub_second_start.png").c_str(), "png", nullptr, nullptr);
      XWindowAttributes at;
      XGetWindowAttributes(display, hub, &at);
      const guchar* p = gdk_pixbuf_get_pixels(shot) +
                        (at.y + at.height / 2) * gdk_pixbuf_get_rowstride(shot) +
                        (at.x + at.width / 2) * gdk_pixbuf_get_n_channels(shot);
      check(!(p[0] == 0x80 && p[1] == 0x80 && p[2] == 0x80),
            "the screen shows the hub's window over the cover");
      g_object_unref(shot);
    }
    if (g_failed) std::fprintf(stderr, "second start:\n%s\n", second_log.c_str());
    XDestroyWindow(display, cover);
    XSync(display, False);
  }

  ::kill(first->pid(), SIGTERM);
  check(wait_exit(*first, 20s) == 0, "the first hub ends on SIGTERM");
  if (first->is_running()) first->kill();
  if (g_failed) std::fprintf(stderr, "first start:\n%s\n", read_all(root / "first.out").c_str());
  fs::remove_all(root);
  return g_failed ? 1 : 0;
}
