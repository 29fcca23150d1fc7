// Process entry of the database service: logging, settings, the shared Server, then the
// listener on the runtime's door thread, with one lane of the runtime per core until killed;
// every connection lives on one of them, so its requests cross no thread unless they wait for a
// database another thread holds.
// Whoever started it may ask for a readiness signal once it listens (AMBERLODE_READY_FD). A
// start-up failure writes "Error: <debug form>" on standard error and exits with code 1.
#include <amberlode/config.h>
#include <amberlode/memory_budget.h>
#include <amberlode/readiness.h>
#include <amberlode/runtime.h>
#include <amberlode/server.h>

#include <platform/log.h>

#include <malloc.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using amberlode::ServiceError;

constexpr std::string_view kMainTarget = "amberlode_server";

asio::awaitable<std::optional<ServiceError>> main_routine(
    std::shared_ptr<amberlode::LaneChoice> lanes) {
  auto config = amberlode::ServerConfig::from_env();
  const std::optional<int> ready_fd = amberlode::take_ready_fd_from_env();
  log::info(kMainTarget, "Starting Amberlode server with data_dir={}, listen_addr={}",
            amberlode::path_debug_text(config.data_dir), log::escape_control(config.listen_addr));
  auto server = amberlode::Server::create(config.data_dir);
  if (!server) co_return std::move(server).error();
  log::info(kMainTarget, "Amberlode server ready, serving requests...");
  co_return co_await amberlode::Server::run(std::move(server).value(), config.listen_addr,
                                            std::move(lanes), ready_fd);
}

// The processors this process may run on, in order; empty when they cannot be read.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Every connection takes a descriptor, and the usual soft limit (1024) would refuse clients long
// before the hard limit the system allows. A failure leaves the limit as it was.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  // SQLite's memory statistics take one process-wide mutex on every allocation; every database
  // connection of the service would queue on it. Must precede any other SQLite call.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  amberlode::install_sqlite_allocator();
  // Blocks of an answer's chunk size and more come straight from the system and go back to it
  // when freed, so a large answer, sent or dropped, does not stay in the process. A fixed
  // threshold also keeps glibc from raising it after the first such block is freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(amberlode::ResponseBuffer::kChunkBytes));
  // Like every setting of the service, a NO_COLOR that is not valid UTF-8 counts as unset.
  log::init(amberlode::log_filter_from_env(), log::NoColor::Utf8Value);
  raise_open_file_limit();

  // One lane per processor the process may use, each kept on its own.
  std::vector<std::optional<int>> lanes;
  for (int cpu : allowed_cpus()) lanes.emplace_back(cpu);
  if (lanes.empty()) lanes.resize(std::max(1u, std::thread::hardware_concurrency()));
  std::optional<amberlode::Runtime> runtime;
  try {
    runtime.emplace(std::move(lanes));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  std::optional<ServiceError> failure;
  asio::co_spawn(runtime->door(), main_routine(amberlode::LaneChoice::of(*runtime)),
                 [&](std::exception_ptr ep, std::optional<ServiceError> result) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       failure = ServiceError::internal(e.what());
                     }
                   } else {
                     failure = std::move(result);
                   }
                   runtime->stop();
                 });
  if (auto stopped = runtime->run()) {
    std::fprintf(stderr, "%s\n", stopped->c_str());
    return 1;
  }
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->debug_form().c_str());
    return 1;
  }
  return 0;
}
