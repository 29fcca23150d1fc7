// What the programs the hub runs beside a service (its display's keeper, its forwarder's watch)
// need of the processes they are told of: each is named by its pid and start time, so that a pid
// used again never stands for it, and held by a pidfd. Header only: these programs link nothing
// of the hub.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace central::helper {

// The start time of `pid` in clock ticks after boot (/proc/<pid>/stat's field 22); 0 when there
// is no such process.
inline std::uint64_t start_time_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The name, field 2, may hold anything but ends at the last ')'; the state is field 3 and the
  // start time field 22.
  const char* field = std::strrchr(text, ')');
  for (int i = 2; field != nullptr && i < 22; ++i) field = std::strchr(field + 1, ' ');
  return field != nullptr ? std::strtoull(field + 1, nullptr, 10) : 0;
}

// A pidfd of `pid` when it is the process that started at `start_time` (held first, then
// checked); -1 otherwise.
inline int hold(pid_t pid, std::uint64_t start_time) {
  if (pid <= 0) return -1;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  if (start_time_of(pid) != start_time) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

// Ends the process `pidfd` holds: SIGTERM, up to `grace`, then SIGKILL; returns once it has ended.
// True when it took SIGKILL.
inline bool end_held(int pidfd, std::chrono::milliseconds grace) {
  // Readable once the process has ended.
  auto ended_within = [pidfd](int timeout_ms) {
    pollfd fd{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&fd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  };
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  if (ended_within(static_cast<int>(grace.count()))) return false;
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ended_within(-1);
  return true;
}

}  // namespace central::helper
