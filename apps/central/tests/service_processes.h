// Finding the processes of a service the tests started, wherever they went (children, a setsid
// grandchild, orphans): each carries its service's VELMORA_DATA_DIR in its environment, which
// /proc/<pid>/environ shows (an ended process, a zombie included, shows none). Test thread only.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace central::test {

// Pids of the live processes whose environment holds VELMORA_DATA_DIR=`data_dir`.
inline std::vector<pid_t> service_processes(const std::filesystem::path& data_dir) {
  const std::string marker = "VELMORA_DATA_DIR=" + data_dir.string();
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < environ.size()) {
      std::size_t next = environ.find('\0', at);
      if (next == std::string::npos) next = environ.size();
      if (environ.compare(at, next - at, marker) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = next + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// Kills at the end of a test whatever a service left running, so a failed test leaves nothing.
class ServiceLeftovers {
 public:
  explicit ServiceLeftovers(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  ~ServiceLeftovers() {
    for (pid_t pid : service_processes(data_dir_)) ::kill(pid, SIGKILL);
  }
  ServiceLeftovers(const ServiceLeftovers&) = delete;
  ServiceLeftovers& operator=(const ServiceLeftovers&) = delete;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace central::test
