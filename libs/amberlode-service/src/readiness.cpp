#include <amberlode/readiness.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace amberlode {

std::optional<int> take_ready_fd_from_env() {
  const char* value = std::getenv(std::string(kReadyFdVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // Only plain digits (from_chars takes no sign or space). The standard streams are refused: a
  // stray variable could otherwise put a byte into the log or a terminal.
  if (ec != std::errc() || end != text.data() + text.size() || fd <= 2) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::nullopt;
  return fd;
}

void signal_ready(int fd) {
  // A write to a pipe whose reader has gone raises SIGPIPE at the writing thread, which would end
  // the service: the signal is held for this one write and a pending one taken back.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fd);
}

}  // namespace amberlode
