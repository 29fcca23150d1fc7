// A service for the display's tests: installed and launched by the hub, it tries, from inside its
// sandbox, what a service with a display of its own may reach, and writes one line per try
// ("<try> <outcome>") into display-probe.txt in its data folder, then stays up until it is
// stopped. Its data folder's display-probe.conf ("<key> <value>" lines) names what to try:
// - person <n>: the person's display :<n>, by its path socket, by its abstract socket and through
//   Xlib; when Xlib reaches it (it must not), the person's root listed (XQueryTree), a window's
//   image read (XGetImage), a key typed (XTEST) and a key event sent (XSendEvent) there;
// - socket <path>: a connection to that path UNIX socket (as connect_<file name>);
// - abstract <name>: a connection to that abstract UNIX socket (as abstract_<name>).
// Always, on its own display (DISPLAY): opened, the windows already on its root (none: nothing
// else is shown there), its root's image read, whether XTEST is there; and the machine's
// well-known sockets: the system bus, the account's session bus. Its own display stays open until
// it ends, so its display's window stays up.
// Outside a service, for the tests themselves: `display-probe --colours WINDOW` prints how many
// distinct colours the window (a decimal or 0x id) shows on the display of DISPLAY.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

std::string errno_name(int code) {
  if (code == 0) return "ok";
  const char* text = ::strerrorname_np(code);
  return text != nullptr ? text : std::to_string(code);
}

// 0 or the errno of socket() or connect().
int connect_unix(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  std::strncpy(to.sun_path + offset, name.c_str(), sizeof to.sun_path - 1 - offset);
  const socklen_t size =
      abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())
               : static_cast<socklen_t>(sizeof to);
  const int code = ::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0 ? 0 : errno;
  ::close(fd);
  return code;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// What this client may do on `display`: list the root, read the first window's image (or the
// root's), type through XTEST, send a key event.
void try_on(Display* display, const std::string& prefix, std::vector<std::string>& lines) {
  const Window root = DefaultRootWindow(display);
  Window parent = 0, ignored = 0, *children = nullptr;
  unsigned int count = 0;
  const bool listed = XQueryTree(display, root, &ignored, &parent, &children, &count) != 0;
  lines.push_back(prefix + "_windows " + (listed ? std::to_string(count) : "refused"));
  const Window target = count > 0 ? children[count - 1] : root;
  if (children != nullptr) XFree(children);
  XWindowAttributes attributes{};
  XImage* image = nullptr;
  if (XGetWindowAttributes(display, target, &attributes) != 0 && attributes.width > 0) {
    image = XGetImage(display, target, 0, 0, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  }
  lines.push_back(prefix + "_image " + (image != nullptr ? "ok" : "refused"));
  if (image != nullptr) XDestroyImage(image);
  int event = 0, error = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
  lines.push_back(prefix + "_xtest " + (xtest ? "present" : "absent"));
  XEvent key{};
  key.xkey.type = KeyPress;
  key.xkey.window = target;
  key.xkey.root = root;
  key.xkey.keycode = 38;
  const Status sent = XSendEvent(display, target, True, KeyPressMask, &key);
  XSync(display, False);
  lines.push_back(prefix + "_send_event " + (sent != 0 ? "sent" : "refused"));
}

}  // namespace

// The distinct pixel values of `window`'s image, or -1 when it cannot be read.
long colours(const char* window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  const Window window = std::strtoul(window_id, nullptr, 0);
  XWindowAttributes attributes{};
  long count = -1;
  if (XGetWindowAttributes(display, window, &attributes) != 0) {
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      std::set<unsigned long> seen;
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) seen.insert(XGetPixel(image, x, y));
      }
      count = static_cast<long>(seen.size());
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return count;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--colours") == 0) {
    const long count = colours(argv[2]);
    std::printf("%ld\n", count);
    return count < 0 ? 1 : 0;
  }
  const char* data = std::getenv("VELMORA_DATA_DIR");
  if (data == nullptr) return 2;
  const std::string data_dir(data);
  XSetErrorHandler(ignore_x_errors);
  std::vector<std::string> lines;

  const char* own = std::getenv("DISPLAY");
  lines.push_back(std::string("own_display_variable ") + (own != nullptr ? own : "none"));
  if (Display* display = own != nullptr ? XOpenDisplay(own) : nullptr) {
    lines.push_back("own_display ok");
    try_on(display, "own", lines);
    // Left open while it runs: its display's window stays up.
  } else {
    lines.push_back("own_display refused");
  }

  std::ifstream conf(data_dir + "/display-probe.conf");
  std::string key, value;
  while (conf >> key >> value) {
    if (key == "person") {
      const std::string path = "/tmp/.X11-unix/X" + value;
      lines.push_back("person_path " + errno_name(connect_unix(path, false)));
      lines.push_back("person_abstract " + errno_name(connect_unix(path, true)));
      Display* display = XOpenDisplay((":" + value).c_str());
      lines.push_back(std::string("person_display ") + (display != nullptr ? "ok" : "refused"));
      if (display != nullptr) {
        try_on(display, "person", lines);
        XCloseDisplay(display);
      }
    } else if (key == "socket") {
      lines.push_back("connect_" + value.substr(value.rfind('/') + 1) + " " +
                      errno_name(connect_unix(value, false)));
    } else if (key == "abstract") {
      lines.push_back("abstract_" + value + " " + errno_name(connect_unix(value, true)));
    }
  }
  const std::string runtime = "/run/user/" + std::to_string(::getuid());
  lines.push_back("system_bus " + errno_name(connect_unix("/run/dbus/system_bus_socket", false)));
  lines.push_back("session_bus " + errno_name(connect_unix(runtime + "/bus", false)));

  {
    std::ofstream out(data_dir + "/display-probe.txt.tmp", std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  std::rename((data_dir + "/display-probe.txt.tmp").c_str(),
              (data_dir + "/display-probe.txt").c_str());
  signal(SIGTERM, [](int) { ::_exit(0); });
  for (;;) ::pause();
}
