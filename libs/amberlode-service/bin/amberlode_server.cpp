// Process entry of the database service: logging, settings, the shared Server, then the
// listener. Runs an io_context on one thread per core until killed; a start-up failure writes
// "Error: <debug form>" on standard error and exits with code 1.
#include <amberlode/config.h>
#include <amberlode/server.h>

#include <platform/log.h>

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

asio::awaitable<std::optional<ServiceError>> main_routine() {
  auto config = amberlode::ServerConfig::from_env();
  log::info(kMainTarget, "Starting Amberlode server with data_dir={}, listen_addr={}",
            amberlode::path_debug_text(config.data_dir), log::escape_control(config.listen_addr));
  auto server = amberlode::Server::create(config.data_dir);
  if (!server) co_return std::move(server).error();
  log::info(kMainTarget, "Amberlode server ready, serving requests...");
  co_return co_await amberlode::Server::run(std::move(server).value(), config.listen_addr);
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
  // Blocks of an answer's chunk size and more come straight from the system and go back to it
  // when freed, so a large answer, sent or dropped, does not stay in the process. A fixed
  // threshold also keeps glibc from raising it after the first such block is freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(amberlode::ResponseBuffer::kChunkBytes));
  log::init(amberlode::log_filter_from_env());
  raise_open_file_limit();

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> io;
  try {
    io.emplace(static_cast<int>(threads));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  std::optional<ServiceError> failure;
  asio::co_spawn(*io, main_routine(),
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
                   io->stop();
                 });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] {
      try {
        io->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Worker stopped: %s\n", e.what());
        std::_Exit(1);
      }
    });
  }
  try {
    io->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Worker stopped: %s\n", e.what());
    std::_Exit(1);
  }
  for (auto& w : workers) w.join();
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->debug_form().c_str());
    return 1;
  }
  return 0;
}
