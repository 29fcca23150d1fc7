// A demo service with a window of its own, as the hub installs and launches it: a small GTK
// program that greets the person in French under its own name (read from the manifest in its
// install folder), tells what its data folder holds, and keeps a counter in its database (the
// database service at AMBERLODE_LISTEN_ADDR, as its own operator, the service's id): one more at
// each start and at each "Compter". Launched by the hub it draws on the display of its own that
// the hub gives it, so its window shows as a window of the person's desktop titled with its name.
// It ends when its window is closed or its display ends, or on SIGTERM.
#include <arpa/inet.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Service {
  std::string id;
  std::string name;
  std::string data_dir;
  std::string database_address;
};

struct Window {
  Service service;
  GtkWidget* window = nullptr;
  GtkWidget* folder = nullptr;
  GtkWidget* counter = nullptr;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The registry's name of this service, from the manifest beside its data folder.
std::string manifest_name(const std::string& data_dir, const std::string& fallback) {
  std::ifstream in(fs::path(data_dir).parent_path() / "service.manifest.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  boost::system::error_code ec;
  const json::value manifest = json::parse(text, ec);
  if (!ec && manifest.is_object()) {
    if (const json::value* name = manifest.as_object().if_contains("name");
        name != nullptr && name->is_string()) {
      return std::string(name->as_string());
    }
  }
  return fallback;
}

// One framed request to the database service (4-byte big-endian length, then JSON): the answer,
// or the French reason it failed.
struct Answer {
  std::optional<json::value> value;
  std::string error;
};

Answer ask(const Service& service, const char* type, const std::string& sql) {
  const std::size_t colon = service.database_address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, service.database_address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    return {std::nullopt, "pas de base de données"};
  }
  to.sin_port = htons(static_cast<std::uint16_t>(
      std::strtoul(service.database_address.c_str() + colon + 1, nullptr, 10)));
  json::object request{{"type", type},
                       {"operator_id", service.id},
                       {"database", service.id},
                       {"sql", sql},
                       {"params", json::array()}};
  if (std::strcmp(type, "Execute") == 0) request["intent"] = "compteur";
  const std::string body = json::serialize(request);
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  frame += body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {std::nullopt, std::strerror(errno)};
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  std::string error;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    error = std::strerror(errno);
  } else {
    unsigned char header[4];
    std::size_t got = 0;
    while (got < 4) {
      const ssize_t n = ::read(fd, header + got, 4 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::size_t size = got == 4
                                 ? (std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                                    std::size_t{header[2]} << 8 | header[3])
                                 : 0;
    answer.resize(size);
    got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, answer.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (size == 0 || got != size) error = "réponse incomplète";
  }
  ::close(fd);
  if (!error.empty()) return {std::nullopt, error};
  boost::system::error_code ec;
  json::value value = json::parse(answer, ec);
  if (ec || !value.is_object()) return {std::nullopt, "réponse illisible"};
  const json::value* success = value.as_object().if_contains("success");
  if (success == nullptr || !success->is_bool() || !success->as_bool()) {
    const json::value* message = value.as_object().if_contains("message");
    if (message == nullptr) message = value.as_object().if_contains("error");
    return {std::nullopt, message != nullptr && message->is_string()
                              ? std::string(message->as_string())
                              : std::string("refusé")};
  }
  return {std::move(value), ""};
}

// The counter after one more count, or the reason it could not be kept.
std::string count_once(const Service& service) {
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS compteur (id INTEGER PRIMARY KEY, valeur INTEGER NOT NULL)",
        "INSERT OR IGNORE INTO compteur (id, valeur) VALUES (1, 0)",
        "UPDATE compteur SET valeur = valeur + 1 WHERE id = 1"}) {
    if (Answer done = ask(service, "Execute", sql); !done.value) {
      return "Compteur indisponible : " + done.error;
    }
  }
  Answer read = ask(service, "Query", "SELECT valeur FROM compteur WHERE id = 1");
  if (!read.value) return "Compteur indisponible : " + read.error;
  const json::value* rows = read.value->as_object().if_contains("rows");
  if (rows != nullptr && rows->is_array() && !rows->as_array().empty() &&
      rows->as_array()[0].is_object()) {
    if (const json::value* v = rows->as_array()[0].as_object().if_contains("valeur")) {
      return "Compteur : " + json::serialize(*v);
    }
  }
  return "Compteur indisponible : réponse sans valeur";
}

// What the data folder holds: its files and their bytes, subfolders included.
std::string folder_use(const std::string& data_dir) {
  std::uintmax_t files = 0, bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++files;
      bytes += it->file_size(ec);
    }
  }
  return "Ton dossier de données (" + data_dir + ") contient " + std::to_string(files) +
         " fichier(s), " + std::to_string(bytes) + " octets.";
}

void on_count(GtkButton*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_label_set_text(GTK_LABEL(w->counter), count_once(w->service).c_str());
  gtk_label_set_text(GTK_LABEL(w->folder), folder_use(w->service.data_dir).c_str());
}

// The window fills the display it has: the person resizes the display's own window.
void fill_screen(GdkScreen* screen, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_window_move(GTK_WINDOW(w->window), 0, 0);
  GdkWindow* root = gdk_screen_get_root_window(screen);
  gtk_window_resize(GTK_WINDOW(w->window), gdk_window_get_width(root),
                    gdk_window_get_height(root));
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Window w;
  w.service.id = environment("VELMORA_SERVICE_ID");
  w.service.data_dir = environment("VELMORA_DATA_DIR");
  w.service.database_address = environment("AMBERLODE_LISTEN_ADDR");
  if (w.service.data_dir.empty()) return 2;
  w.service.name = manifest_name(w.service.data_dir, w.service.id);
  // No session bus in its sandbox: no accessibility bus or settings daemon to look for.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (!gtk_init_check(&argc, &argv)) return 3;
  g_unix_signal_add(SIGTERM, on_term, nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), w.service.name.c_str());
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(box), 32);
  GtkWidget* greeting = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped(
      "<span size='xx-large' weight='bold'>Bonjour ! Ici %s.</span>", w.service.name.c_str());
  gtk_label_set_markup(GTK_LABEL(greeting), markup);
  g_free(markup);
  w.folder = gtk_label_new(folder_use(w.service.data_dir).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(w.folder), TRUE);
  w.counter = gtk_label_new(count_once(w.service).c_str());
  GtkWidget* button = gtk_button_new_with_label("Compter");
  g_signal_connect(button, "clicked", G_CALLBACK(on_count), &w);
  gtk_box_pack_start(GTK_BOX(box), greeting, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w.folder, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w.counter, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);

  GdkScreen* screen = gtk_widget_get_screen(w.window);
  fill_screen(screen, &w);
  g_signal_connect(screen, "size-changed", G_CALLBACK(fill_screen), &w);
  gtk_widget_show_all(w.window);
  gtk_main();
  return 0;
}
