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
//
// SIGTERM ends it at once, as a well-behaved service does. Test mode, for the tests of its end,
// with VELMORA_SAMPLE_LIFETIME:
// - "tree": before writing environment.txt it starts 50 children, a child whose own child has
//   called setsid, and a double-forked orphan (its parent gone), every one of them waiting for a
//   signal, and writes their pids into lifetime.txt ("child N", "setsid N", "orphan N" lines).
// - "stubborn": SIGTERM is ignored; only SIGKILL ends it.
// - "forkloop": it forks without pause (the children wait) until fork fails or 1,000 children run,
//   writes forkloop.txt ("forked N" and "refused <errno name>" or "refused none"), then goes on
//   asking for more processes as fast as it can.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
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

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Forks a process that runs `body` and ends there; gives its pid, or -1.
template <typename Body>
pid_t fork_into(Body&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// The "tree" processes; every pid is known here before the list is written.
std::vector<std::string> grow_tree() {
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) {
    pid_t pid = fork_into(wait_forever);
    if (pid > 0) lines.push_back("child " + std::to_string(pid));
  }
  // The grandchildren tell their pid through a pipe once they stand where they must.
  int report[2];
  if (::pipe(report) != 0) return lines;
  struct Report {
    char kind;  // 's': the setsid one, 'o': the orphan
    pid_t pid;
  };
  auto tell = [&report](char kind) {
    Report r{kind, ::getpid()};
    (void)!::write(report[1], &r, sizeof r);
  };
  fork_into([&] {
    fork_into([&] {
      ::setsid();
      tell('s');
      wait_forever();
    });
    wait_forever();
  });
  pid_t middle = fork_into([&] {
    const pid_t parent = ::getpid();
    fork_into([&] {
      // Reports once its parent has gone, an orphan then.
      while (::getppid() == parent) ::usleep(1000);
      tell('o');
      wait_forever();
    });
    ::_exit(0);
  });
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  ::close(report[1]);
  for (int i = 0; i < 2; ++i) {
    Report r{};
    if (::read(report[0], &r, sizeof r) != sizeof r) break;
    lines.push_back((r.kind == 's' ? "setsid " : "orphan ") + std::to_string(r.pid));
  }
  ::close(report[0]);
  return lines;
}

[[noreturn]] void fork_loop(const std::string& data_dir) {
  constexpr int kMaxChildren = 1000;
  int forked = 0;
  int refused = 0;
  while (forked < kMaxChildren) {
    pid_t pid = fork_into(wait_forever);
    if (pid < 0) {
      refused = errno;
      break;
    }
    ++forked;
  }
  const char* name = refused != 0 ? ::strerrorname_np(refused) : "none";
  write_lines(data_dir + "/forkloop.txt",
              {"forked " + std::to_string(forked), std::string("refused ") + name});
  for (;;) {
    // Past its own bound it only yields: the test stays bounded where nothing else bounds it.
    if (refused == 0) {
      ::sched_yield();
    } else if (fork_into(wait_forever) > 0) {
      ++forked;
    }
  }
}

void on_term(int) { ::_exit(0); }

}  // namespace

int main() {
  const char* data_dir = std::getenv("VELMORA_DATA_DIR");
  if (data_dir == nullptr) return 2;
  const std::string_view lifetime = std::getenv("VELMORA_SAMPLE_LIFETIME") != nullptr
                                        ? std::getenv("VELMORA_SAMPLE_LIFETIME")
                                        : "";
  ::signal(SIGTERM, lifetime == "stubborn" ? SIG_IGN : on_term);
  if (lifetime == "tree") {
    if (!write_lines(std::string(data_dir) + "/lifetime.txt", grow_tree())) return 2;
  } else if (lifetime == "forkloop") {
    fork_loop(data_dir);
  }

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

  wait_forever();
}
