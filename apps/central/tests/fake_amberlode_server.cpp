// A stand-in for the database service in the launcher's tests. It tries to listen on
// AMBERLODE_LISTEN_ADDR (numeric IPv4), then writes its record to $FAKE_AMBERLODE_RECORD: its pid,
// the two variables the hub gives it and the outcome of the bind ("bind=ok", "bind=failed", or
// "bind=none" when it never listens). Then it closes every connection it accepts, until killed;
// a failed bind ends it with exit code 3. With FAKE_AMBERLODE_SILENT set it never listens, like a
// service that fails to come up; FAKE_AMBERLODE_DELAY_MS makes it wait that long before it tries.
// It knows nothing of a readiness signal, like a service from before there was one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Listens on the numeric IPv4 address; the socket, or -1.
int listen_on(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Written whole under a temporary name first, so a reader never sees half a record.
void write_record(const char* data_dir, const char* address, const char* bind) {
  const char* target = std::getenv("FAKE_AMBERLODE_RECORD");
  if (target == nullptr) return;
  std::string temp = std::string(target) + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "pid=" << ::getpid() << "\nAMBERLODE_DATA_DIR=" << (data_dir ? data_dir : "")
        << "\nAMBERLODE_LISTEN_ADDR=" << (address ? address : "") << "\nbind=" << bind << "\n";
  }
  std::rename(temp.c_str(), target);
}

}  // namespace

int main() {
  const char* data_dir = std::getenv("AMBERLODE_DATA_DIR");
  const char* address = std::getenv("AMBERLODE_LISTEN_ADDR");
  const char* silent = std::getenv("FAKE_AMBERLODE_SILENT");
  if (address == nullptr || (silent != nullptr && *silent != '\0')) {
    write_record(data_dir, address, "none");
    for (;;) ::pause();
  }
  if (const char* delay = std::getenv("FAKE_AMBERLODE_DELAY_MS")) ::usleep(std::atoi(delay) * 1000);
  int fd = listen_on(address);
  write_record(data_dir, address, fd < 0 ? "failed" : "ok");
  if (fd < 0) return 3;
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) ::close(client);
  }
}
