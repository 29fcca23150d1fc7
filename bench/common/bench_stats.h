// Small figures the benchmarks print: the median of a set of runs, the bytes and files of an
// extracted tree, and bytes in MiB. Header only; single-threaded use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

// The middle value of `runs`, or the mean of the two middle ones when their count is even.
// `runs` must not be empty.
inline double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  return n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}

// The total size of the regular files below `root`; their count goes to `files`.
inline std::uint64_t tree_bytes(const std::filesystem::path& root, std::size_t& files) {
  std::uint64_t total = 0;
  files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      total += e.file_size();
      ++files;
    }
  }
  return total;
}

inline double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace bench
