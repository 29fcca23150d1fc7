// amberlode-client: sends each JSON body given on the command line (or, without arguments, each
// line of standard input) to the database service as one frame and prints each response on a
// line of its own. The address comes from --addr, else AMBERLODE_LISTEN_ADDR, else the default.
#include <amberlode_client/client.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:50051";
  if (const char* env = std::getenv("AMBERLODE_LISTEN_ADDR"); env && *env) address = env;
  std::vector<std::string> bodies;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--addr" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::puts("usage: amberlode-client [--addr host:port] [json-body...]");
      return 0;
    } else {
      bodies.push_back(std::move(arg));
    }
  }
  auto client = amberlode::client::Client::connect(address);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().display().c_str());
    return 1;
  }
  auto send = [&](const std::string& body) {
    auto reply = client->call(body);
    if (!reply) {
      std::fprintf(stderr, "%s\n", reply.error().display().c_str());
      return false;
    }
    std::cout << *reply << '\n' << std::flush;
    return true;
  };
  if (!bodies.empty()) {
    for (const auto& body : bodies) {
      if (!send(body)) return 1;
    }
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!send(line)) return 1;
  }
  return 0;
}
