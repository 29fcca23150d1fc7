// Package installation benchmark: builds a package of about 50 MiB (many files, several
// compression methods), then installs it with the service installer and extracts the same
// archive with bsdtar (or unzip) into fresh folders, alternating, several runs each. Prints the
// medians and their ratio, and the peak memory of a child process doing one installation.
//
// Every run is a child process (this program started again with "--child …"), so both sides pay
// one process start. The child prints its own time and peak resident size (VmHWM).
#include "service_manager/installer.h"

#include <bench_stats.h>
#include <platform/process.h>
#include <platform/zip_reader.h>
#include <random_bytes.h>
#include <zip_writer.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::zip::test_support::EntryOptions;
using platform::zip::test_support::ZipWriter;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count makes the median a time that was really measured: the third of the five once
// sorted.
constexpr int kRuns = 5;

using bench::median;
using bench::mib;
using bench::tree_bytes;
using platform::test_support::random_bytes;
using platform::test_support::xorshift_next;

// Makes log-like lines that repeat a few words, so they compress well, unlike the random blobs.
// The same seed gives the same text. The last line usually overshoots and is cut to exactly `size`
// bytes, possibly in the middle of a line or of an accented letter.
std::string log_text(std::size_t size, std::uint64_t seed) {
  static const char* words[] = {"service", "démarré",  "requête", "profil",      "erreur", "ok",
                                "lecture", "écriture", "base",    "utilisateur", "session"};
  std::string out;
  std::uint64_t s = seed + 7;
  while (out.size() < size) {
    out += "2026-01-01T10:" + std::to_string(xorshift_next(s) % 60) + ":" +
           std::to_string(xorshift_next(s) % 60);
    for (int w = 0; w < 8; ++w) out += std::string(" ") + words[xorshift_next(s) % 11];
    out += " id=" + std::to_string(xorshift_next(s) % 100000) + "\n";
  }
  out.resize(size);
  return out;
}

// The finished archive with the figures gathered while it was filled. `unpacked` is the sum of the
// entries' sizes before compression, and `largest` the biggest single one, printed beside the peak
// memory for comparison.
struct Package {
  std::string bytes;
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  std::uint64_t largest = 0;
};

Package build_package() {
  Package p;
  ZipWriter zip;
  // Every entry goes through here, so the counts cannot drift from what the archive holds.
  auto add = [&](const std::string& name, const std::string& data, std::uint16_t method,
                 int level = -1) {
    EntryOptions o;
    o.method = method;
    o.level = level;
    // Octal Unix mode of a regular file, readable by everyone and writable by its owner.
    o.unix_mode = 0100644;
    zip.add(name, data, o);
    ++p.entries;
    p.unpacked += data.size();
    p.largest = std::max<std::uint64_t>(p.largest, data.size());
  };
  add("service.manifest.json",
      "{\"id\": \"bench\", \"name\": \"Bench\", \"description\": \"\", \"icon\": \"B\", "
      "\"version\": \"1.0.0\", \"service_type\": \"interne_ulv\", \"source\": \"officiel\", "
      "\"developer\": \"Velmora\", \"min_central_version\": \"0.1.0\", \"binary_name\": "
      "\"bench\"}",
      platform::zip::kMethodDeflate);
  // The largest entry, 8 MiB. Random bytes hardly shrink, so the archive stays about as big as its
  // blobs.
  add("bin/bench", random_bytes(8 << 20, 1), platform::zip::kMethodDeflate, 1);
  // 200 blobs of 96 KiB make 18.75 MiB that are only copied, without decompression.
  for (int i = 0; i < 200; ++i) {
    add("assets/blob" + std::to_string(i) + ".bin", random_bytes(96 << 10, 100 + i),
        platform::zip::kMethodStored);
  }
  // 100 blobs of 192 KiB make another 18.75 MiB, this time passing through deflate. Their seeds,
  // 500 to 599, do not meet the 100 to 299 used above, so no blob is generated from the same seed
  // as another.
  for (int i = 0; i < 100; ++i) {
    add("assets/packed/blob" + std::to_string(i) + ".bin", random_bytes(192 << 10, 500 + i),
        platform::zip::kMethodDeflate, 1);
  }
  const std::uint16_t text_methods[] = {platform::zip::kMethodDeflate, platform::zip::kMethodBzip2,
                                        platform::zip::kMethodLzma, platform::zip::kMethodZstd,
                                        platform::zip::kMethodXz};
  // The 400 texts of 48 KiB give each of the five methods 80 files. As 5 divides 20, a folder
  // holds a single method: files 7, 27 and 47 all go to docs/7 and all use LZMA.
  for (int i = 0; i < 400; ++i) {
    std::uint16_t m = text_methods[i % 5];
    add("docs/" + std::to_string(i % 20) + "/log" + std::to_string(i) + ".txt",
        log_text(48 << 10, 1000 + i), m, m == platform::zip::kMethodDeflate ? -1 : 1);
  }
  p.bytes = zip.finish();
  return p;
}

std::string read_file(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Peak resident size of this process image in KiB (VmHWM: unlike ru_maxrss it starts afresh
// at exec, so the parent's size does not leak into the child's figure).
long max_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; stol then passes over the blanks and stops before the
    // unit. If the line is absent, the function gives -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One installation inside this process: "--child file|memory <package> <localappdata>".
int child_main(const std::string& mode, const fs::path& package, const fs::path& local) {
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  // Read before any package work, to show how much of the final peak the process had already
  // reached by itself. The peak never goes down, so the later reading is at least this one.
  long baseline = max_rss_kib();
  auto start = Clock::now();
  velmora::ServiceRegistryData registry;
  // Holds an empty success only to have a value: both branches either overwrite it or return.
  platform::Result<std::string, std::string> result = std::string();
  std::string bytes;
  // In this mode the whole package sits in memory during the installation, so the peak includes
  // its size. The other mode opens the archive by its path. Reading or opening the package is
  // timed in both.
  if (mode == "memory") {
    bytes = read_file(package);
    result = central::service_manager::installer::install_package(bytes, registry);
  } else {
    auto archive = platform::zip::Reader::open_file(package);
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().display().c_str());
      return 1;
    }
    result = central::service_manager::installer::install_archive(*archive, registry);
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  // run_ours parses these three numbers in this order, so nothing else may be printed to standard
  // output before them.
  std::printf("%.6f %ld %ld\n", elapsed, max_rss_kib(), baseline);
  return 0;
}

// `wall` is the time seen by the parent, process start included; the two memory figures are in
// KiB, as the child printed them.
struct ChildRun {
  double wall = 0;
  long rss = 0, baseline = 0;
};

// Starts this same executable as the child and ends the whole benchmark if the installation fails.
ChildRun run_ours(const std::string& mode, const fs::path& package, const fs::path& local) {
  platform::process::SpawnOptions o;
  o.program = fs::read_symlink("/proc/self/exe");
  o.args = {"--child", mode, package.string(), local.string()};
  auto start = Clock::now();
  auto out = platform::process::run_capture(o);
  ChildRun r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || out->exit_code != 0) {
    std::fprintf(stderr, "install failed: %s\n", out ? out->err.c_str() : "spawn");
    std::exit(1);
  }
  // The child's own time is read only to reach the fields after it. The comparison uses `wall`,
  // because an outside tool can be timed only from the parent.
  double inner;
  std::sscanf(out->out.c_str(), "%lf %ld %ld", &inner, &r.rss, &r.baseline);
  return r;
}

// Gives the wall time in seconds, or -1 on failure, which the caller tests for. `argv` must hold
// at least the program's name.
double run_tool(const std::vector<std::string>& argv) {
  platform::process::SpawnOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.search_path = true;
  auto start = Clock::now();
  auto out = platform::process::run_capture(o);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || out->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), out ? out->err.c_str() : "spawn");
    return -1;
  }
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested first, so that a child does its one installation instead of building a package and
  // starting children of its own.
  if (argc == 5 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3], argv[4]);

  // mkdtemp replaces the X's in place, which is why it is given the string's own writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "install-bench-XXXXXX").string();
  fs::path work = ::mkdtemp(tmpl.data());
  fs::path package = work / "bench.vsp";

  std::printf("building the package...\n");
  Package p = build_package();
  // The temporary stream is closed at the end of this statement, so the package is completely
  // written before the first child opens it.
  std::ofstream(package, std::ios::binary) << p.bytes;
  std::printf(
      "package: %.1f MiB, %zu entries (methods 0, 8, 12, 14, 93, 95), unpacked %.1f MiB, "
      "largest entry %.1f MiB\n",
      mib(p.bytes.size()), p.entries, mib(p.unpacked), mib(p.largest));

  std::vector<std::string> tool;
  bool have_bsdtar = platform::process::find_in_path("bsdtar").has_value();
  std::string tool_name = have_bsdtar ? "bsdtar -xf" : "unzip -q";

  std::vector<double> ours, theirs;
  ChildRun file_run{}, memory_run{};
  for (int r = 0; r < kRuns; ++r) {
    // Each run gets a new empty folder, so neither side ever overwrites files from an earlier run.
    fs::path local = work / ("ours" + std::to_string(r));
    fs::create_directories(local);
    ChildRun run = run_ours("memory", package, local);
    ours.push_back(run.wall);
    // Replaced in every round: the memory printed at the end is that of the last run.
    memory_run = run;

    fs::path out = work / ("tool" + std::to_string(r));
    fs::create_directories(out);
    double t = have_bsdtar ? run_tool({"bsdtar", "-xf", package.string(), "-C", out.string()})
                           : run_tool({"unzip", "-q", package.string(), "-d", out.string()});
    if (t < 0) return 1;
    theirs.push_back(t);

    // Done once, before the folders are removed and outside the timings. The two trees' counts and
    // sizes are printed for the reader to compare; a difference does not stop the benchmark.
    if (r == 0) {
      std::size_t a_files, b_files;
      auto a = tree_bytes(local / "Velmora-ULV/services/bench", a_files);
      auto b = tree_bytes(out, b_files);
      std::printf("check: ours %zu files %.1f MiB, %s %zu files %.1f MiB\n", a_files, mib(a),
                  tool_name.c_str(), b_files, mib(b));
    }
    fs::remove_all(local);
    fs::remove_all(out);
  }
  {
    // A single run is enough here, since only its memory figures are printed, not its time.
    fs::path local = work / "file";
    fs::create_directories(local);
    file_run = run_ours("file", package, local);
    fs::remove_all(local);
  }

  // The individual times come out in the order they were run, because median sorts a copy of its
  // own.
  auto print_runs = [](const char* name, const std::vector<double>& v) {
    std::printf("%-28s median %.3f s  runs:", name, median(v));
    for (double x : v) std::printf(" %.3f", x);
    std::printf("\n");
  };
  print_runs("install_package (ours):", ours);
  print_runs((tool_name + ":").c_str(), theirs);
  // Medians of 0.60 s and 0.50 s would print 1.20. Below 1, the installer is the faster one.
  std::printf("ratio ours / %s: %.2f (target <= 1.5)\n", tool_name.c_str(),
              median(ours) / median(theirs));
  // The child's figures are in KiB, so one division by 1024 gives MiB (65536 becomes 64.0),
  // whereas mib expects bytes.
  std::printf(
      "peak memory, install from a file: %.1f MiB (process baseline %.1f MiB, "
      "largest entry %.1f MiB)\n",
      file_run.rss / 1024.0, file_run.baseline / 1024.0, mib(p.largest));
  std::printf("peak memory, install from bytes in memory: %.1f MiB (package %.1f MiB held whole)\n",
              memory_run.rss / 1024.0, mib(p.bytes.size()));
  fs::remove_all(work);
  return 0;
}
