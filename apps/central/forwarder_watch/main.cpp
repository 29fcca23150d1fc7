// velmora-forwarder-watch: ends a service's network forwarder (pasta) once the service's first
// process, and with it every process of its PID namespace, has ended, when no hub is there to do
// it: the forwarder never ends by itself and would stay, idle, holding an empty namespace. The hub
// runs it beside each forwarder it starts; it goes to the background at once (its first process
// exits 0 once both processes are held, 1 when either is not the one named) and ends with the
// forwarder. It outlives the hub, as the service and its forwarder do.
//
// Usage: velmora-forwarder-watch SERVICE-PID SERVICE-START-TIME FORWARDER-PID FORWARDER-START-TIME
// (start times in clock ticks after boot, as /proc/<pid>/stat's field 22 gives them, so that a pid
// used again never stands for either).
#include "helper/held_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// As long as the hub gives a forwarder it ends itself.
constexpr std::chrono::milliseconds kGrace{1000};

int hold(const char* pid_text, const char* start_text) {
  return central::helper::hold(static_cast<pid_t>(std::strtol(pid_text, nullptr, 10)),
                               std::strtoull(start_text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s SERVICE-PID SERVICE-START-TIME FORWARDER-PID FORWARDER-START-TIME\n",
                 argv[0]);
    return 2;
  }
  const int service = hold(argv[1], argv[2]);
  const int forwarder = hold(argv[3], argv[4]);
  if (service < 0 || forwarder < 0) return 1;

  // The hub waits for this first process only; the watch goes on in a session of its own, away
  // from the hub's terminal (a Ctrl-C there ends the hub alone).
  const pid_t watch = ::fork();
  if (watch < 0) return 1;
  if (watch > 0) return 0;
  ::setsid();
  // Nothing of the hub's pipes stays open here: the hub reads them to their end.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null < 0 || ::dup2(null, fd) < 0) ::close(fd);
  }
  ::signal(SIGHUP, SIG_IGN);

  pollfd fds[2] = {{service, POLLIN, 0}, {forwarder, POLLIN, 0}};
  int r;
  do {
    r = ::poll(fds, 2, -1);
  } while (r < 0 && errno == EINTR);
  // The forwarder ended first (the hub stopped the service): nothing left to do.
  if (r > 0 && fds[1].revents == 0) central::helper::end_held(forwarder, kGrace);
  return 0;
}
