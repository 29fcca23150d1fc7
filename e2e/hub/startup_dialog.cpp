// A hub that cannot start, as a person meets it on a desktop (run it under Xvfb), for each failure
// that ends a start: an installed copy of velmora_central without amberlode-server beside it; an
// installed hub whose profile store cannot be opened; a hub run from the build whose database
// address another program of the account holds; a lock held by another program. Each time its
// message window must appear, titled like the box, stay until it is closed, and close with Enter
// on its focused "Fermer" button; then the hub ends with code 1, its text on standard output or
// error (for the missing service, whole: the folder's path unbroken across the box's lines). The
// window is drawn dark, as the hub is, its heading starts where its text does and "Fermer" keeps
// a margin from the window's edges. Screenshots go to OUTDIR/hub_startup_failure*.png.
// Usage: hub_startup_dialog VELMORA_CENTRAL OUTDIR   (exit 0: passed, 1: failed)
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <loopback_block.h>
#include <netinet/in.h>
#include <platform/process.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
double dark_share(GdkPixbuf* pixbuf, int rows) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  long dark = 0, all = 0;
  for (int y = 0; y < rows; y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      const double luminance = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
      dark += luminance < 0.5 ? 1 : 0;
      ++all;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(dark) / static_cast<double>(all);
}

bool near(const guchar* p, std::uint32_t rgb, int tolerance) {
  return std::abs(p[0] - static_cast<int>(rgb >> 16 & 0xff)) <= tolerance &&
         std::abs(p[1] - static_cast<int>(rgb >> 8 & 0xff)) <= tolerance &&
         std::abs(p[2] - static_cast<int>(rgb & 0xff)) <= tolerance;
}

// Where the window's parts lie: the left edge of its heading (the first band of text rows) and of
// the line below it, and the box of its button (the button colours, focused or not).
struct Layout {
  int heading_left = -1;
  int text_left = -1;
  int button_left = -1, button_right = -1, button_top = -1, button_bottom = -1;
};

Layout layout_of(GdkPixbuf* pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
  Layout l;
  // The button: the hub's raised colour, or its accent when focused or under the pointer; its
  // first band of rows from the top.
  for (int y = 0; y < height; ++y) {
    bool found = false;
    for (int x = 0; x < width; ++x) {
      if (!near(at(x, y), 0x2a3f5f, 6) && !near(at(x, y), 0x1a9fff, 6)) continue;
      found = true;
      if (l.button_left < 0 || x < l.button_left) l.button_left = x;
      if (x > l.button_right) l.button_right = x;
      if (l.button_top < 0) l.button_top = y;
      l.button_bottom = y;
    }
    if (!found && l.button_top >= 0) break;
  }
  // Text: light pixels, above the button.
  const int text_end = l.button_top < 0 ? height : l.button_top;
  int band = -1;
  bool in_band = false;
  for (int y = 0; y < text_end && band < 2; ++y) {
    int left = -1;
    for (int x = 0; x < width && left < 0; ++x) {
      const guchar* p = at(x, y);
      if ((0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0 > 0.6) left = x;
    }
    if (left < 0) {
      in_band = false;
      continue;
    }
    if (!in_band) ++band;
    in_band = true;
    int& edge = band == 0 ? l.heading_left : l.text_left;
    if (band < 2 && (edge < 0 || left < edge)) edge = left;
  }
  return l;
}

// One failure: where the hub runs from and what it meets (set up in `root`, which holds "cwd" and
// "local"), and what its output must hold.
struct Case {
  const char* name;
  const char* screenshot;
  std::function<fs::path(const fs::path& root, const fs::path& hub,
                         platform::process::SpawnOptions& options, std::vector<int>& held)>
      set_up;  // gives the hub's program; `held` takes descriptors to close after the run
  std::function<std::string(const fs::path& root)> expected;  // in the output
  bool boxed_path = false;  // the output's box carries the whole install folder's path
};

// The box's lines joined without their bars: the error's lines are 60 characters each, so a
// folder's path carried over several lines comes back whole.
std::string boxed(const std::string& err) {
  std::string joined;
  const std::string bar = "║", left = bar + " ", right = " " + bar;
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = err.substr(start, end - start);
    if (line.size() < left.size() + right.size() || line.rfind(left, 0) != 0 ||
        line.compare(line.size() - right.size(), right.size(), right) != 0) {
      continue;
    }
    joined += line.substr(left.size(), line.size() - left.size() - right.size());
  }
  return joined;
}

// Finds the hub's window, checks how it is drawn (screenshot to `shot_file`), closes it with
// Enter and checks that the hub then ends with code 1.
void run_case(Display* display, platform::process::Child& child, const fs::path& shot_file) {
  std::optional<Window> dialog;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !dialog && std::chrono::steady_clock::now() < deadline && child.is_running();) {
    std::this_thread::sleep_for(100ms);
    // A window met on the way may be gone by the time it is read: its BadWindow is ignored.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    dialog = find_titled(display, DefaultRootWindow(display));
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }
  check(dialog.has_value(), "the hub shows a window titled \"" + std::string(kTitle) + "\"");
  if (dialog) {
    std::this_thread::sleep_for(1s);  // its first drawing
    check(child.is_running(), "the hub waits while its window is open");
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), *dialog);
    // From the server: a later hub's window may get the id an earlier one had, whose size GDK
    // would give from its cache.
    XWindowAttributes now;
    XGetWindowAttributes(display, *dialog, &now);
    const int width = now.width;
    const int height = now.height;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, 0, 0, width, height);
    check(shot != nullptr && drawn(shot), "the window is drawn");
    if (shot) {
      const Layout l = layout_of(shot);
      const double share = dark_share(shot, l.button_bottom < 0 ? height : l.button_bottom + 1);
      check(share > 0.8, "the window is dark like the hub (" +
                             std::to_string(static_cast<int>(share * 100)) + "% dark pixels)");
      check(l.heading_left >= 0 && l.text_left >= 0 && std::abs(l.heading_left - l.text_left) <= 3,
            "the heading starts where the text does (x " + std::to_string(l.heading_left) +
                " and " + std::to_string(l.text_left) + ")");
      constexpr int kMargin = 8;
      check(l.button_left >= kMargin && l.button_right >= 0 &&
                l.button_right <= width - 1 - kMargin && l.button_bottom <= height - 1 - kMargin,
            "\"Fermer\" keeps a margin from the window's edges (x " +
                std::to_string(l.button_left) + "–" + std::to_string(l.button_right) + ", bottom " +
                std::to_string(l.button_bottom) + " in " + std::to_string(width) + "×" +
                std::to_string(height) + ")");
      gdk_pixbuf_save(shot, shot_file.c_str(), "png", nullptr, nullptr);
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
    if (auto raw = child.try_wait()) {
      status = WIFEXITED(*raw) ? WEXITSTATUS(*raw) : 128 + WTERMSIG(*raw);
      break;
    }
  }
  check(status.has_value(), "Enter on \"Fermer\" closes the window and the hub ends");
  if (!status) child.kill();
  check(status == 1, "exit code 1");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s VELMORA_CENTRAL OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[2]);
  const fs::path built = fs::absolute(argv[1]);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

  // The package's layout, with a folder path long enough to need more than one line of the box.
  auto installed_dir = [](const fs::path& root) {
    return root / std::string(48, 'p') / "usr" / "lib" / "velmora-central";
  };
  const Case cases[] = {
      {"an installed hub without its database service", "hub_startup_failure.png",
       [&](const fs::path& root, const fs::path& hub, platform::process::SpawnOptions& options,
           std::vector<int>&) {
         fs::create_directories(installed_dir(root));
         fs::copy_file(hub, installed_dir(root) / "velmora_central");
         options.env.emplace_back("AMBERLODE_LISTEN_ADDR", "127.0.0.1:9");
         options.env.emplace_back("PATH", (root / "empty-path").string());
         return installed_dir(root) / "velmora_central";
       },
       [&](const fs::path& root) {
         return "absent de " + installed_dir(root).string() + ". Réinstallez";
       },
       true},
      {"an installed hub whose profile store cannot be opened", "hub_startup_failure_profiles.png",
       [&](const fs::path& root, const fs::path& hub, platform::process::SpawnOptions& options,
           std::vector<int>&) {
         fs::create_directories(installed_dir(root));
         fs::copy_file(hub, installed_dir(root) / "velmora_central");
         fs::copy_file(hub.parent_path() / "amberlode-server",
                       installed_dir(root) / "amberlode-server");
         fs::create_directories(root / "cwd" / "central.db");  // a folder: SQLite cannot open it
         options.env.emplace_back(
             "AMBERLODE_LISTEN_ADDR",
             "127.0.0.1:" + std::to_string(platform::test_support::free_loopback_block_port()));
         return installed_dir(root) / "velmora_central";
       },
       [](const fs::path&) { return std::string("Impossible d'ouvrir la base auth: "); }},
      {"a hub run from the build whose database address another program holds",
       "hub_startup_failure_address.png",
       [&](const fs::path&, const fs::path& hub, platform::process::SpawnOptions& options,
           std::vector<int>& held) {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in in{};
         in.sin_family = AF_INET;
         in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t length = sizeof in;
         ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
         ::listen(fd, 4);
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
         held.push_back(fd);
         options.env.emplace_back("AMBERLODE_LISTEN_ADDR",
                                  "127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
         return hub;
       },
       [](const fs::path&) { return std::string("n'est pas celui de Velmora Central"); }},
      {"a lock held by another program", "hub_startup_failure_lock.png",
       [&](const fs::path& root, const fs::path& hub, platform::process::SpawnOptions& options,
           std::vector<int>& held) {
         // This program holds the lock of the hub's working folder, as a hub would.
         const int fd = ::open((root / "cwd" / "velmora-central.lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ::flock(fd, LOCK_EX | LOCK_NB);
         held.push_back(fd);
         options.env.emplace_back("AMBERLODE_LISTEN_ADDR", "127.0.0.1:9");
         return hub;
       },
       [](const fs::path&) {
         return "Le verrou de Velmora Central est tenu par un autre programme : " +
                std::to_string(::getpid());
       }},
  };

  for (const Case& c : cases) {
    std::printf("-- %s\n", c.name);
    // No window manager or compositor repaints the screen: what an earlier window left there
    // would show through a later one's screenshot.
    XSetWindowBackground(display, DefaultRootWindow(display), BlackPixel(display, 0));
    XClearWindow(display, DefaultRootWindow(display));
    // The pointer, left over the last window's button by its Enter, would light this one's.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 1500, 900);
    XSync(display, False);
    char pattern[] = "/tmp/hub-startup-dialog-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    fs::create_directories(root / "cwd");
    fs::create_directories(root / "local");
    platform::process::SpawnOptions options;
    options.working_dir = root / "cwd";
    options.env = {{"LOCALAPPDATA", (root / "local").string()},
                   {"NO_COLOR", "1"},
                   {"DISPLAY", std::getenv("DISPLAY")}};
    std::vector<int> held;
    options.program = c.set_up(root, built, options, held);
    options.output_file = root / "hub.out";  // standard output and error
    auto child = platform::process::spawn(options);
    if (!child) {
      std::fprintf(stderr, "cannot start the hub: %s\n", child.error().display().c_str());
      return 1;
    }
    run_case(display, *child, out / c.screenshot);
    const std::string output = read_all(root / "hub.out");
    check(output.find(c.expected(root)) != std::string::npos,
          "the output says \"" + c.expected(root) + "\"");
    if (c.boxed_path)
      check(boxed(output).find(c.expected(root)) != std::string::npos,
            "standard error holds the box with the whole folder path");
    if (g_failed) std::fprintf(stderr, "%s\n", output.c_str());
    for (int fd : held) ::close(fd);
    fs::remove_all(root);
  }
  return g_failed ? 1 : 0;
}
