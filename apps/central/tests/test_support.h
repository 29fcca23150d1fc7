// Test support for the service manager's tests: temporary folders, scoped environment variables
// (LOCALAPPDATA pointed at a temporary folder), manifest texts and .vsp packages built with the
// zip writer over the real compressors. One test thread.
#pragma once

#include "service_manager/database_trust.h"

#include <temp_dir.h>
#include <zip_writer.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace central::test {

namespace fs = std::filesystem;
using platform::test_support::TempDir;
using platform::zip::test_support::EntryOptions;
using platform::zip::test_support::ZipWriter;

// Sets (or with nullopt unsets) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Takes `holder` (by default this test process, whose own listeners then stand in for the
// database service's ports) as the hub's database service at `main_address` for the scope.
class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& main_address, pid_t holder = ::getpid()) {
    using service_manager::database_trust::Trust;
    Trust::instance().trust(service_manager::run_record::of_process(holder).value(), main_address);
  }
  ~ScopedTrust() { service_manager::database_trust::Trust::instance().reset(); }
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;
};

// A temporary LOCALAPPDATA: the services folder lives below it.
class LocalAppData {
 public:
  LocalAppData() : env_("LOCALAPPDATA", dir_.path().string()) {}
  const fs::path& root() const { return dir_.path(); }
  fs::path services() const { return dir_.path() / "Velmora-ULV" / "services"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A manifest with the required keys; `extra` is appended inside the object (",\"k\": v").
inline std::string manifest_json(const std::string& id, const std::string& version = "1.0.0",
                                 const std::string& extra = "") {
  return "{\"id\": \"" + id + "\", \"name\": \"Notes\", \"description\": \"d\", \"icon\": \"N\", " +
         "\"version\": \"" + version +
         "\", \"service_type\": \"interne_ulv\", \"source\": \"officiel\", " +
         "\"developer\": \"Velmora\", \"min_central_version\": \"0.1.0\"" + extra + "}";
}

// Polls `done` every 10 ms until it holds, for at most `timeout` (generous: a loaded machine may
// be slow to run a child); gives whether it held.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until `path` exists (a child process writes it).
inline bool wait_for_file(const fs::path& path) {
  return wait_until([&] { return fs::exists(path); });
}

#ifdef SAMPLE_SERVICE_PATH
// A package of tools/sample-service under `id`: it installs and runs for real.
inline std::string sample_package(const std::string& id) {
  ZipWriter zip;
  zip.add("service.manifest.json",
          manifest_json(id, "1.0.0", ", \"binary_name\": \"sample-service\""));
  EntryOptions binary;
  binary.unix_mode = 0100644;  // the installer gives it its execute bit
  zip.add("bin/sample-service", read_file(SAMPLE_SERVICE_PATH), binary);
  return zip.finish();
}
#endif

inline EntryOptions with_method(std::uint16_t method) {
  EntryOptions o;
  o.method = method;
  return o;
}

}  // namespace central::test
