// An installed hub that cannot start, as a person meets it on a desktop (run it under Xvfb): a
// copy of velmora_central in the package's layout without amberlode-server beside it, started
// with a display. Its message window must appear, titled like the box, stay until it is closed,
// and close with Enter on its focused "Fermer" button; then the hub ends with code 1, its text
// whole (the folder's path unbroken across the box's lines) on standard error. The window is drawn
// dark, as the hub is. A screenshot of the window goes to OUTDIR/hub_startup_failure.png.
// Usage: hub_startup_dialog VELMORA_CENTRAL OUTDIR   (exit 0: passed, 1: failed)
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <platform/process.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTitle[] = "VELMORA CENTRAL - ERREUR CRITIQUE";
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

// A viewable top-level window titled kTitle, searched depth-first from the root.
std::optional<Window> find_titled(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    const bool match = std::string(name) == kTitle;
    XFree(name);
    XWindowAttributes attributes;
    if (match && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
      return window;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_titled(display, children[i]);
  if (children) XFree(children);
  return found;
}

// More than a handful of colours: the window has drawn its text and button.
bool drawn(GdkPixbuf* pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  return colours.size() > 8;
}

// The share of sampled pixels darker than mid-grey (relative luminance below 0.5): most of a
// window in a dark theme, text and button aside.
double dark_share(GdkPixbuf* pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  long dark = 0, all = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      const double luminance = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
      dark += luminance < 0.5 ? 1 : 0;
      ++all;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(dark) / static_cast<double>(all);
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

  char pattern[] = "/tmp/hub-startup-dialog-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  // The package's layout, with a folder path long enough to need more than one line of the box.
  const fs::path installed = root / std::string(48, 'p') / "usr" / "lib" / "velmora-central";
  fs::create_directories(installed);
  fs::create_directories(root / "cwd");
  fs::create_directories(root / "local");
  fs::copy_file(argv[1], installed / "velmora_central");

  platform::process::SpawnOptions options{installed / "velmora_central", {}};
  options.working_dir = root / "cwd";
  options.env = {{"LOCALAPPDATA", (root / "local").string()},
                 {"AMBERLODE_LISTEN_ADDR", "127.0.0.1:9"},
                 {"PATH", (root / "empty-path").string()},
                 {"NO_COLOR", "1"},
                 {"DISPLAY", std::getenv("DISPLAY")}};
  options.output_file = root / "hub.out";  // standard output and error
  auto child = platform::process::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot start the hub: %s\n", child.error().display().c_str());
    return 1;
  }

  std::optional<Window> dialog;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !dialog && std::chrono::steady_clock::now() < deadline && child->is_running();) {
    std::this_thread::sleep_for(100ms);
    // A window met on the way may be gone by the time it is read: its BadWindow is ignored.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    dialog = find_titled(display, DefaultRootWindow(display));
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }
  check(dialog.has_value(), "the hub shows a window titled \"" + std::string(kTitle) + "\"");
  if (dialog) {
    std::this_thread::sleep_for(1s);  // its first drawing
    check(child->is_running(), "the hub waits while its window is open");
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), *dialog);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                                 gdk_window_get_height(foreign));
    check(shot != nullptr && drawn(shot), "the window is drawn");
    if (shot) {
      const double share = dark_share(shot);
      check(share > 0.8, "the window is dark like the hub (" +
                             std::to_string(static_cast<int>(share * 100)) + "% dark pixels)");
    }
    if (shot) {
      gdk_pixbuf_save(shot, (out / "hub_startup_failure.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
    g_object_unref(foreign);

    // Enter, with the pointer over the window (no window manager: the focus follows it).
    XWindowAttributes attributes;
    XGetWindowAttributes(display, *dialog, &attributes);
    XWarpPointer(display, None, *dialog, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
    XSync(display, False);
    std::this_thread::sleep_for(200ms);
    const KeyCode enter = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, enter, True, 0);
    XTestFakeKeyEvent(display, enter, False, 0);
    XSync(display, False);
  }

  std::optional<int> status;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (auto raw = child->try_wait()) {
      status = WIFEXITED(*raw) ? WEXITSTATUS(*raw) : 128 + WTERMSIG(*raw);
      break;
    }
  }
  check(status.has_value(), "Enter on \"Fermer\" closes the window and the hub ends");
  if (!status) child->kill();
  check(status == 1, "exit code 1");

  const std::string err = read_all(root / "hub.out");
  // The box's lines joined without their bars: the error's lines are 60 characters each, so the
  // folder's path, carried over several lines, comes back whole.
  std::string joined;
  const std::string bar = "║", left = bar + " ", right = " " + bar;
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = err.substr(start, end - start);
    if (line.size() < left.size() + right.size() || line.rfind(left, 0) != 0 ||
        line.compare(line.size() - right.size(), right.size(), right) != 0) {
      continue;
    }
    line = line.substr(left.size(), line.size() - left.size() - right.size());
    joined += line;
  }
  check(joined.find("absent de " + installed.string() + ". Réinstallez") != std::string::npos,
        "standard error holds the box with the whole folder path");
  if (g_failed) std::fprintf(stderr, "%s\n", err.c_str());
  fs::remove_all(root);
  return g_failed ? 1 : 0;
}
