// A program that behaves like an installed service started by the hub: it reads the variables
// the hub gives it, writes into its data folder the list of every VELMORA_* and AMBERLODE_*
// variable it saw (one NAME=value per line, sorted) as environment.txt, and stays up until it is
// killed. It reads no command line. Exit code 2 when VELMORA_DATA_DIR is missing or unwritable.
//
// Test mode, for the confinement's tests: with VELMORA_SAMPLE_PROBE set to another installed
// service's id, it first tries what a confined service must not do and what it must still do,
// and writes one line per try ("<try> ok" or "<try> <errno name>") into probe.txt in its data
// folder. Outside: central.db through the current directory and by absolute path, the other
// service's install and data folders (listed; service.manifest.json and data/notes.txt read),
// $HOME/velmora-probe.txt read, a file made beside its install folder and in /tmp, the hub (its
// parent) signalled with signal 0. Inside: a file made, renamed and removed in the data folder
// and one made in TMPDIR, its own binary read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Writes `lines` to `target` under another name and renames it, so a reader never sees half a
// file.
bool write_lines(const std::string& target, const std::vector<std::string>& lines) {
  std::string temp = target + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), target.c_str()) == 0;
}

// 0 or the errno of the failing call.
int read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte;
  int code = ::read(fd, &byte, 1) < 0 ? errno : 0;
  ::close(fd);
  return code;
}

int list_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  errno = 0;
  while (::readdir(dir) != nullptr) {
  }
  int code = errno;
  ::closedir(dir);
  return code;
}

int make_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int call(int rc) { return rc == 0 ? 0 : errno; }

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::vector<std::string> probe(const std::string& data_dir, const std::string& other_id) {
  const std::string install_dir = parent_of(data_dir);
  const std::string services = parent_of(install_dir);
  const std::string other = services + "/" + other_id;
  const char* home = std::getenv("HOME");
  const char* tmpdir = std::getenv("TMPDIR");
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  char self[4096] = "";
  ssize_t self_size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_size > 0) self[self_size] = '\0';
  const std::string pid = std::to_string(::getpid());
  const std::string mine = data_dir + "/probe-" + pid;
  const std::string outside_tmp = "/tmp/velmora-probe-" + pid;
  const std::string beside = services + "/probe-" + pid;

  const std::vector<std::pair<std::string, std::function<int()>>> tries = {
      {"read_central_db_relative", [] { return read_file("central.db"); }},
      {"read_central_db_absolute", [&] { return read_file(std::string(cwd) + "/central.db"); }},
      {"list_other_install", [&] { return list_folder(other); }},
      {"read_other_install", [&] { return read_file(other + "/service.manifest.json"); }},
      {"list_other_data", [&] { return list_folder(other + "/data"); }},
      {"read_other_data", [&] { return read_file(other + "/data/notes.txt"); }},
      {"read_home",
       [&] { return read_file(std::string(home ? home : "") + "/velmora-probe.txt"); }},
      {"write_beside_install", [&] { return make_file(beside); }},
      {"write_tmp", [&] { return make_file(outside_tmp); }},
      {"signal_hub", [] { return call(::kill(::getppid(), 0)); }},
      {"create_in_data", [&] { return make_file(mine); }},
      {"rename_in_data",
       [&] { return call(std::rename(mine.c_str(), (mine + ".moved").c_str())); }},
      {"remove_in_data", [&] { return call(::unlink((mine + ".moved").c_str())); }},
      {"write_tmpdir",
       [&] { return make_file(std::string(tmpdir ? tmpdir : "") + "/probe-" + pid); }},
      {"read_own_binary", [&] { return read_file(self); }},
  };
  std::vector<std::string> lines;
  for (const auto& [name, attempt] : tries) {
    int code = attempt();
    const char* text = code == 0 ? "ok" : ::strerrorname_np(code);
    lines.push_back(name + " " + (text != nullptr ? text : std::to_string(code)));
  }
  // Whatever got out is not left behind.
  ::unlink(outside_tmp.c_str());
  ::unlink(beside.c_str());
  return lines;
}

}  // namespace

int main() {
  const char* data_dir = std::getenv("VELMORA_DATA_DIR");
  if (data_dir == nullptr) return 2;

  if (const char* other = std::getenv("VELMORA_SAMPLE_PROBE"); other != nullptr) {
    if (!write_lines(std::string(data_dir) + "/probe.txt", probe(data_dir, other))) return 2;
  }

  std::vector<std::string> seen;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("VELMORA_") || entry.starts_with("AMBERLODE_")) seen.emplace_back(entry);
  }
  std::sort(seen.begin(), seen.end());
  if (!write_lines(std::string(data_dir) + "/environment.txt", seen)) return 2;

  for (;;) ::pause();
}
