// A stand-in for the database service in the launcher's tests. It records its pid and the two
// variables the hub gives it in $AMBERLODE_DATA_DIR/launch.txt, then listens on
// AMBERLODE_LISTEN_ADDR (numeric IPv4) and closes every connection it accepts, until killed.
// With FAKE_AMBERLODE_SILENT set it never listens, like a service that fails to come up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* data_dir = std::getenv("AMBERLODE_DATA_DIR");
  const char* address = std::getenv("AMBERLODE_LISTEN_ADDR");
  if (data_dir != nullptr) {
    std::string target = std::string(data_dir) + "/launch.txt";
    {
      std::ofstream out(target + ".tmp", std::ios::trunc);
      out << "pid=" << ::getpid() << "\nAMBERLODE_DATA_DIR=" << data_dir
          << "\nAMBERLODE_LISTEN_ADDR=" << (address ? address : "") << "\n";
    }
    std::rename((target + ".tmp").c_str(), target.c_str());
  }
  const char* silent = std::getenv("FAKE_AMBERLODE_SILENT");
  if (address == nullptr || (silent != nullptr && *silent != '\0')) {
    for (;;) ::pause();
  }
  std::string text(address);
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return 2;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return 2;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    return 3;
  }
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) ::close(client);
  }
}
