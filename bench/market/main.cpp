// Market benchmark: the hub's market client and package install against the command-line tools
// doing the same work, on real market-server children over loopback.
//
// 1. A catalogue of 1,000 entries (a server over 1,000 small packages): fetched and read by
//    MarketClient::fetch_catalog, against curl fetching it plus Boost.JSON reading it. Ours runs
//    in a child process, so that both sides pay one process start and a cold heap (the ratio),
//    and in this warm process, as the hub runs it.
// 2. A package of about 50 MiB (tools/sample-service plus incompressible data): downloaded,
//    verified against the catalogue (checksum and Ed25519 signature), checked for its manifest
//    and free space, and installed by the hub's client, package_preflight::check and
//    ServiceManager::install_package in a child process (LOCALAPPDATA in a temporary folder),
//    against curl (package and catalogue), sha256sum and bsdtar. The signature check's own cost
//    is timed apart, over many runs in this process.
// 3. The peak resident size (VmHWM) of the child during that install.
//
// Rounds alternate the sides and their order; medians and ratios are printed. Every wait is
// bounded by the client's and the tools' own time-outs; the whole run takes well under two
// minutes.
//
// Usage: market_bench [--rounds N]   (N install rounds; the catalogue gets three times as many)
#include "clients/market_client.h"
#include "market_server.h"
#include "service_manager/package_preflight.h"
#include "service_manager/registry.h"
#include "service_manager/service_manager.h"

#include <bench_stats.h>
#include <platform/process.h>
#include <random_bytes.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench::median;
using bench::mib;
using bench::tree_bytes;
using central::market_client::MarketClient;
using central::test::EntryOptions;
using central::test::ZipWriter;
using Clock = std::chrono::steady_clock;

constexpr int kCatalogEntries = 1000;
constexpr std::uint64_t kPackageSize = 50ull << 20;
constexpr const char* kBigId = "grand-paquet";
constexpr const char* kBigVersion = "1.0.0";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using platform::test_support::random_bytes;
using platform::test_support::xorshift_next;

// A manifest as the demo packages carry it: every key the core library reads.
std::string manifest(const std::string& id, const std::string& version, const std::string& source,
                     const std::string& binary) {
  return fmt::format(
      R"({{"id": "{}", "name": "Service {}", "description": "Service de démonstration du marché",)"
      R"( "icon": "🧩", "version": "{}", "service_type": "interne_ulv", "source": "{}",)"
      R"( "developer": "Velmora", "min_central_version": "0.1.0", "dependencies": [],)"
      R"( "permissions": ["storage"], "tags": ["demo", "bench"], "homepage": null,)"
      R"( "checksum": null, "package_size": null, "execution_mode": "standalone",)"
      R"( "binary_name": "{}", "platforms": {{"windows_x64": null, "linux_x64": "{}",)"
      R"( "macos_arm64": null}}}})",
      id, id, version, source, binary, binary);
}

EntryOptions deflated(int level) {
  EntryOptions o;
  o.level = level;
  o.unix_mode = 0100644;  // the installer gives bin/ its execute bit
  return o;
}

// 1,000 small packages, two thirds official, one third community.
void write_catalog_packages(const fs::path& dir) {
  for (int i = 0; i < kCatalogEntries; ++i) {
    std::string id = fmt::format("service-{:04}", i);
    ZipWriter zip;
    zip.add("service.manifest.json",
            manifest(id, "1.0.0", i % 3 == 2 ? "tiers" : "officiel", "service"));
    zip.add("bin/service", random_bytes(512, static_cast<std::uint64_t>(i) + 1), deflated(-1));
    central::test::write_file(dir / (id + "-1.0.0.vsp"), zip.finish());
  }
}

struct BigPackage {
  std::size_t size = 0;
  std::size_t entries = 0;
};

// The sample service and incompressible data, deflated as a packager would, to about 50 MiB.
BigPackage write_big_package(const fs::path& dir) {
  ZipWriter zip;
  BigPackage p;
  zip.add("service.manifest.json", manifest(kBigId, kBigVersion, "officiel", "sample-service"));
  std::string binary = central::test::read_file(SAMPLE_SERVICE_PATH);
  zip.add("bin/sample-service", binary, deflated(-1));
  constexpr int kBlobs = 8;
  std::size_t blob = (kPackageSize - binary.size()) / kBlobs;
  for (int i = 0; i < kBlobs; ++i) {
    zip.add(fmt::format("data/blob{}.bin", i), random_bytes(blob, 100 + i), deflated(1));
  }
  p.entries = 2 + kBlobs;
  std::string bytes = zip.finish();
  p.size = bytes.size();
  central::test::write_file(dir / fmt::format("{}-{}.vsp", kBigId, kBigVersion), bytes);
  return p;
}

// Runs one awaitable to its end on a fresh io_context.
template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

template <typename T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(op), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

long vm_hwm_kib() {
  std::string status = central::test::read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Ends the run through main's catch, so that the destructors that stop the servers and remove the
// temporary folders still run.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::size_t entry_count(const velmora::MarketCatalog& c) {
  return c.official.size() + c.community.size();
}

// "--child catalog <base>": prints "<seconds> <entries>".
int child_catalog(const std::string& base) {
  auto start = Clock::now();
  auto catalog = run_sync(MarketClient(base).fetch_catalog());
  double t = seconds_since(start);
  if (!catalog) fail(catalog.error().display());
  std::printf("%.6f %zu\n", t, entry_count(*catalog));
  return 0;
}

// "--child install <base>" with LOCALAPPDATA set by the parent: the install task's steps.
// Prints "<download> <verify> <preflight> <install> <VmHWM KiB> <VmHWM before KiB>".
int child_install(const std::string& base) {
  long before = vm_hwm_kib();
  MarketClient client(base);
  auto t0 = Clock::now();
  auto bytes = run_sync(client.download_package(kBigId, kBigVersion));
  if (!bytes) fail(bytes.error().display());
  auto t1 = Clock::now();
  auto checked = run_sync(client.verify_package(kBigId, kBigVersion, *bytes));
  if (!checked) fail(checked.error().display());
  auto t2 = Clock::now();
  auto fits = central::service_manager::package_preflight::check(
      *bytes, kBigId, kBigVersion, central::service_manager::registry::services_dir());
  if (!fits) fail(fits.error());
  auto t3 = Clock::now();
  auto installed = central::service_manager::ServiceManager().install_package(*bytes);
  if (!installed) fail(installed.error());
  auto t4 = Clock::now();
  auto d = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  std::printf("%.6f %.6f %.6f %.6f %ld %ld\n", d(t0, t1), d(t1, t2), d(t2, t3), d(t3, t4),
              vm_hwm_kib(), before);
  return 0;
}

// The signature check alone: the entry's signature read and verified against the trusted keys,
// as check_package does before it hashes the package; seconds per check, one median per batch.
std::vector<double> signature_check_times(const std::string& base) {
  auto catalog = run_sync(MarketClient(base).fetch_catalog());
  if (!catalog) fail(catalog.error().display());
  const velmora::MarketEntry& entry = catalog->official.at(0);
  if (!entry.signature || !entry.manifest.checksum) fail("the big package is not signed");
  constexpr int kBatch = 200;
  std::vector<double> times;
  for (int b = 0; b < 15; ++b) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto signature = platform::ed25519::parse_signature(*entry.signature);
      bool good =
          signature &&
          std::any_of(central::market_client::trusted_keys().begin(),
                      central::market_client::trusted_keys().end(), [&](const auto& key) {
                        return platform::ed25519::verify(key, *entry.manifest.checksum, *signature);
                      });
      if (!good) fail("the big package's signature does not verify");
    }
    times.push_back(seconds_since(start) / kBatch);
  }
  return times;
}

std::string run_checked(platform::process::SpawnOptions o) {
  auto out = platform::process::run_capture(o);
  if (!out) fail(o.program.string() + ": " + out.error().display());
  if (out->exit_code != 0) fail(o.program.string() + " failed: " + out->err);
  return out->out;
}

std::string run_tool(std::vector<std::string> argv) {
  platform::process::SpawnOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.search_path = true;
  return run_checked(std::move(o));
}

std::string run_self(std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::process::SpawnOptions o;
  o.program = fs::read_symlink("/proc/self/exe");
  o.args = std::move(args);
  o.env = std::move(env);
  return run_checked(std::move(o));
}

// What curl's side reads of the catalogue: every entry's id, version and checksum.
struct JsonCatalog {
  std::size_t entries = 0;
  std::string checksum_of_big;
};

JsonCatalog read_with_boost_json(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) fail("Boost.JSON: " + ec.message());
  JsonCatalog out;
  const auto& data = v.as_object().at("data").as_object();
  for (const char* list : {"official", "community"}) {
    for (const auto& e : data.at(list).as_array()) {
      const auto& entry = e.as_object();
      const auto& id = entry.at("id").as_string();
      const auto& version = entry.at("version").as_string();
      const auto* checksum = entry.if_contains("checksum");
      ++out.entries;
      if (id == kBigId && version == kBigVersion && checksum && checksum->is_string()) {
        out.checksum_of_big = std::string(checksum->as_string());
      }
    }
  }
  return out;
}

void print_runs(const char* name, const std::vector<double>& v, double scale, const char* unit) {
  std::printf("  %-40s median %8.2f %s  runs:", name, median(v) * scale, unit);
  for (double x : v) std::printf(" %.2f", x * scale);
  std::printf("\n");
}

void bench_catalog(const std::string& base, int rounds) {
  std::vector<double> in_process, child, child_fetch, curl;
  for (int r = 0; r < rounds; ++r) {
    auto ours_in_process = [&] {
      auto start = Clock::now();
      auto catalog = run_sync(MarketClient(base).fetch_catalog());
      in_process.push_back(seconds_since(start));
      if (!catalog) fail(catalog.error().display());
      if (entry_count(*catalog) != kCatalogEntries) fail("catalogue entries missing");
    };
    auto ours_child = [&] {
      auto start = Clock::now();
      std::string out = run_self({"--child", "catalog", base});
      child.push_back(seconds_since(start));
      double fetch = 0;
      std::size_t entries = 0;
      if (std::sscanf(out.c_str(), "%lf %zu", &fetch, &entries) != 2 ||
          entries != kCatalogEntries) {
        fail("child catalogue: " + out);
      }
      child_fetch.push_back(fetch);
    };
    auto theirs = [&] {
      auto start = Clock::now();
      std::string body = run_tool({"curl", "-sS", "--fail", base + "/api/market/catalog"});
      JsonCatalog read = read_with_boost_json(body);
      curl.push_back(seconds_since(start));
      if (read.entries != kCatalogEntries) fail("curl catalogue entries missing");
    };
    if (r % 2 == 0) {
      ours_in_process();
      ours_child();
      theirs();
    } else {
      theirs();
      ours_child();
      ours_in_process();
    }
  }
  std::printf("\n1. catalogue of %d entries, %d rounds\n", kCatalogEntries, rounds);
  print_runs("fetch_catalog in this process:", in_process, 1e3, "ms");
  print_runs("fetch_catalog in a child process:", child, 1e3, "ms");
  print_runs("  the fetch alone, timed in the child:", child_fetch, 1e3, "ms");
  print_runs("curl + Boost.JSON:", curl, 1e3, "ms");
  std::printf("  ratio child / curl+Boost.JSON: %.2f (target <= 1.5); in-process / curl: %.2f\n",
              median(child) / median(curl), median(in_process) / median(curl));
}

void bench_install(const std::string& base, const fs::path& work, const BigPackage& package,
                   int rounds) {
  std::vector<double> ours, download, verify, preflight, install, theirs;
  std::vector<double> t_curl, t_sum, t_tar;
  long peak = 0, before = 0;
  for (int r = 0; r < rounds; ++r) {
    fs::path local = work / fmt::format("local{}", r);
    fs::path out = work / fmt::format("tool{}", r);
    fs::create_directories(local);
    fs::create_directories(out);
    auto ours_run = [&] {
      auto start = Clock::now();
      std::string line = run_self({"--child", "install", base}, {{"LOCALAPPDATA", local.string()}});
      ours.push_back(seconds_since(start));
      double d, v, p, i;
      long hwm, hwm_before;
      if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %ld %ld", &d, &v, &p, &i, &hwm, &hwm_before) !=
          6) {
        fail("child output: " + line);
      }
      download.push_back(d);
      verify.push_back(v);
      preflight.push_back(p);
      install.push_back(i);
      peak = std::max(peak, hwm);
      before = hwm_before;
    };
    auto tools_run = [&] {
      fs::path file = work / "download.vsp";
      auto start = Clock::now();
      run_tool({"curl", "-sS", "--fail", "-o", file.string(),
                fmt::format("{}/api/market/package/{}/{}", base, kBigId, kBigVersion)});
      std::string body = run_tool({"curl", "-sS", "--fail", base + "/api/market/catalog"});
      std::string expected = read_with_boost_json(body).checksum_of_big;
      auto c = Clock::now();
      std::string sum = run_tool({"sha256sum", file.string()});
      if (expected.empty() || sum.substr(0, 64) != expected) fail("sha256sum disagrees");
      auto s = Clock::now();
      run_tool({"bsdtar", "-xf", file.string(), "-C", out.string()});
      theirs.push_back(seconds_since(start));
      t_curl.push_back(std::chrono::duration<double>(c - start).count());
      t_sum.push_back(std::chrono::duration<double>(s - c).count());
      t_tar.push_back(seconds_since(s));
      fs::remove(file);
    };
    if (r % 2 == 0) {
      ours_run();
      tools_run();
    } else {
      tools_run();
      ours_run();
    }
    if (r == 0) {
      std::size_t a_files, b_files;
      auto a = tree_bytes(local / "Velmora-ULV/services" / kBigId, a_files);
      auto b = tree_bytes(out, b_files);
      std::printf("  check: ours %zu files %.1f MiB, bsdtar %zu files %.1f MiB\n", a_files, mib(a),
                  b_files, mib(b));
    }
    fs::remove_all(local);
    fs::remove_all(out);
  }
  std::printf("\n2. download, verify, install a %.1f MiB package (%zu entries), %d rounds\n",
              mib(package.size), package.entries, rounds);
  print_runs("ours (child process, wall):", ours, 1e3, "ms");
  print_runs("  download_package:", download, 1e3, "ms");
  print_runs("  verify_package (catalogue + signature + SHA-256):", verify, 1e3, "ms");
  print_runs("  package_preflight::check (manifest, free space):", preflight, 1e3, "ms");
  print_runs("  ServiceManager::install_package:", install, 1e3, "ms");
  print_runs("curl + sha256sum + bsdtar:", theirs, 1e3, "ms");
  print_runs("  curl package + curl catalogue + JSON:", t_curl, 1e3, "ms");
  print_runs("  sha256sum:", t_sum, 1e3, "ms");
  print_runs("  bsdtar -xf:", t_tar, 1e3, "ms");
  std::printf("  ratio ours / tools: %.2f (target <= 1.2)\n", median(ours) / median(theirs));
  const std::vector<double> signature = signature_check_times(base);
  print_runs("  of which the signature check (Ed25519 verify, per package):", signature, 1e6, "us");
  std::printf("  signature check / verify_package: %.5f; / ours: %.6f\n",
              median(signature) / median(verify), median(signature) / median(ours));
  std::printf(
      "\n3. peak resident memory of the installing process: %.1f MiB (VmHWM, highest of %d "
      "rounds; %.1f MiB before the download; package %.1f MiB)\n",
      peak / 1024.0, rounds, before / 1024.0, mib(package.size));
}

int run(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--child") {
    std::string mode = argv[2];
    if (mode == "catalog") return child_catalog(argv[3]);
    if (mode == "install") return child_install(argv[3]);
    return 2;
  }
  int rounds = 7;
  if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));
  for (const char* tool : {"curl", "sha256sum", "bsdtar"}) {
    if (!platform::process::find_in_path(tool))
      fail(fmt::format("{} not found (scripts/setup)", tool));
  }

  central::test::TempDir work;
  fs::path catalog_dir = work.path() / "catalog";
  fs::path big_dir = work.path() / "big";
  std::printf("building %d small packages and a %.0f MiB one...\n", kCatalogEntries,
              mib(kPackageSize));
  write_catalog_packages(catalog_dir);
  BigPackage big = write_big_package(big_dir);

  central::test::MarketServer catalog_server({"--packages", catalog_dir.string()});
  central::test::MarketServer package_server({"--packages", big_dir.string()});
  std::string body =
      run_tool({"curl", "-sS", "--fail", catalog_server.base_url() + "/api/market/catalog"});
  std::printf("catalogue answer: %.0f KiB\n", body.size() / 1024.0);

  bench_catalog(catalog_server.base_url(), rounds * 3);
  bench_install(package_server.base_url(), work.path(), big, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "market_bench: %s\n", e.what());
    return 1;
  }
}
