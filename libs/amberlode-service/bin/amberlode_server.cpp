// Process entry of the database service: logging, settings, the shared Server, then the
// listener. Runs one io_context per core, each on a thread of its own kept on that core, until
// killed; every connection lives on one of them, so its requests cross no thread unless they wait
// for a database another thread holds. A start-up failure writes "Error: <debug form>" on
// standard error and exits with code 1.
#include <amberlode/config.h>
#include <amberlode/server.h>

#include <platform/log.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using amberlode::ServiceError;

constexpr std::string_view kMainTarget = "amberlode_server";

asio::awaitable<std::optional<ServiceError>> main_routine(
    std::vector<asio::any_io_executor> workers) {
  auto config = amberlode::ServerConfig::from_env();
  log::info(kMainTarget, "Starting Amberlode server with data_dir={}, listen_addr={}",
            amberlode::path_debug_text(config.data_dir), log::escape_control(config.listen_addr));
  auto server = amberlode::Server::create(config.data_dir);
  if (!server) co_return std::move(server).error();
  log::info(kMainTarget, "Amberlode server ready, serving requests...");
  co_return co_await amberlode::Server::run(std::move(server).value(), config.listen_addr,
                                            std::move(workers));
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

// Keeps the calling thread on one processor: a connection's request then finds its thread's
// caches (the SQLite connection, the buffers) where the previous one left them. Measured: under
// load from 8 connections, about twice the throughput of letting the threads wander.
void pin_to(std::optional<int> cpu) {
  if (!cpu) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);  // unpinned on failure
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

  // One thread per processor the process may use, each kept on its own.
  std::vector<int> cpus = allowed_cpus();
  unsigned threads = cpus.empty() ? std::max(1u, std::thread::hardware_concurrency())
                                  : static_cast<unsigned>(cpus.size());
  auto cpu_of = [&cpus](unsigned i) {
    return i < cpus.size() ? std::optional<int>(cpus[i]) : std::nullopt;
  };
  // One thread each: the context needs no more than the locking a cross-thread post needs.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  try {
    for (unsigned i = 0; i < threads; ++i)
      contexts.push_back(std::make_unique<asio::io_context>(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  std::vector<asio::any_io_executor> executors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& context : contexts) {
    executors.push_back(context->get_executor());
    keep_running.push_back(asio::make_work_guard(*context));
  }
  auto stop_all = [&contexts] {
    for (auto& context : contexts) context->stop();
  };

  std::optional<ServiceError> failure;
  asio::co_spawn(*contexts[0], main_routine(executors),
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
                   stop_all();
                 });

  auto run = [](asio::io_context& context, std::optional<int> cpu) {
    pin_to(cpu);
    try {
      context.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Worker stopped: %s\n", e.what());
      std::_Exit(1);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i)
    workers.emplace_back(run, std::ref(*contexts[i]), cpu_of(i));
  run(*contexts[0], cpu_of(0));
  for (auto& w : workers) w.join();
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->debug_form().c_str());
    return 1;
  }
  return 0;
}
