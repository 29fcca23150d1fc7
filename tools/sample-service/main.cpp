// A program that behaves like an installed service started by the hub: it reads the variables
// the hub gives it, writes into its data folder the list of every VELMORA_* and AMBERLODE_*
// variable it saw (one NAME=value per line, sorted) as environment.txt, and stays up until it is
// killed. It reads no command line. Exit code 2 when VELMORA_DATA_DIR is missing or unwritable.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

int main() {
  const char* data_dir = std::getenv("VELMORA_DATA_DIR");
  if (data_dir == nullptr) return 2;

  std::vector<std::string> seen;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("VELMORA_") || entry.starts_with("AMBERLODE_")) seen.emplace_back(entry);
  }
  std::sort(seen.begin(), seen.end());

  // Written under another name and renamed, so a reader never sees half a file.
  std::string target = std::string(data_dir) + "/environment.txt";
  std::string temp = target + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& line : seen) out << line << '\n';
    if (!out.flush()) return 2;
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) return 2;

  for (;;) ::pause();
}
