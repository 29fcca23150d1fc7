#include <amberlode/runtime.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace amberlode {

namespace asio = boost::asio;

namespace {

// Standby threads per lane: one for each piece of long work the lane has in progress at once, up
// to this many; beyond it the lane waits as a single thread would.
constexpr int kMaxStandbys = 4;
// How long a standby waits for the lane's next event before it looks whether the long work that
// called it has ended.
constexpr auto kStandbyPoll = std::chrono::milliseconds(5);

// How long a lane's thread keeps looking for work after its last before it sleeps in the kernel.
// A client's next request, or the result of a statement another thread ran for this lane, then
// finds it awake: no wake-up to pay on either side. Measured side by side against sleeping at
// once: one connection's point queries about 1.3 times the rate, eight connections on one
// database about 1.5 times; 50 us caught too little, 500 us gained nothing more. An idle lane
// spends at most this much processor time after each burst of work.
constexpr auto kIdleSpin = std::chrono::microseconds(200);

}  // namespace

namespace detail {

struct Lane {
  Lane(std::optional<int> cpu, std::function<void(std::string)> fail)
      : cpu(cpu), fail(std::move(fail)) {}

  // The default concurrency hint, not "one thread": a standby runs this context beside its own
  // thread, and the scheduler must then wake whichever of them waits when work comes.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running =
      asio::make_work_guard(context);
  std::optional<int> cpu;
  std::function<void(std::string)> fail;
  std::atomic<int> held{0};  // threads of this lane inside long work

  std::mutex mutex;
  std::condition_variable wake;
  int standbys = 0;                  // guarded by mutex
  bool stopping = false;             // guarded by mutex
  std::vector<std::thread> threads;  // the standbys; guarded by mutex
};

}  // namespace detail

namespace {

// The lane whose context the calling thread runs: the one that long work on this thread holds up.
// Per thread by nature, like the scheduler's own record of the context a thread runs.
thread_local detail::Lane* t_lane = nullptr;

// Keeps the calling thread on one processor: a connection's request then finds its thread's
// caches (the SQLite connection, the buffers) where the previous one left them. Measured beside
// the worker pool this replaced: about twice the throughput under 8 connections; since the
// statements run as work under the database's mutex, pinned and unpinned lanes measure alike.
void pin_to(std::optional<int> cpu) {
  if (!cpu) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);  // unpinned on failure
}

// Runs `lane` while at least `rank` of its threads are inside long work. Left unpinned: the
// processor of the lane is busy with that work.
void standby(detail::Lane* lane, int rank) {
  t_lane = lane;
  std::unique_lock lock(lane->mutex);
  for (;;) {
    lane->wake.wait(lock, [&] { return lane->stopping || lane->held.load() >= rank; });
    if (lane->stopping) return;
    lock.unlock();
    try {
      while (lane->held.load() >= rank && !lane->context.stopped()) {
        lane->context.run_one_for(kStandbyPoll);
      }
    } catch (const std::exception& e) {
      lane->fail(e.what());
    }
    // A handler the standby ran may have queued its continuation (the next piece of a write)
    // on the thread's own queue; run_one_for moves it to the context's queue on return but
    // wakes no thread for it, and the lane's thread may sleep in the reactor. Posted from
    // outside the context, this wakes it.
    asio::post(lane->context, [] {});
    lock.lock();
  }
}

void run_lane(detail::Lane* lane) {
  t_lane = lane;
  pin_to(lane->cpu);
  try {
    // run(), but looking for work a while before each sleep.
    auto& context = lane->context;
    auto last_work = std::chrono::steady_clock::now();
    while (!context.stopped()) {
      if (context.poll() > 0) {
        last_work = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - last_work < kIdleSpin) {
        // Any other thread ready on this processor goes first (measured: no loss here).
        std::this_thread::yield();
        continue;
      }
      context.run_one();
      last_work = std::chrono::steady_clock::now();
    }
  } catch (const std::exception& e) {
    lane->fail(e.what());
  }
  t_lane = nullptr;
}

}  // namespace

Runtime::Runtime(std::vector<std::optional<int>> cpus) {
  if (cpus.empty()) cpus.emplace_back();
  for (const auto& cpu : cpus) {
    lanes_.push_back(std::make_unique<detail::Lane>(cpu, [this](std::string text) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = "Worker stopped: " + text;
      stop();
    }));
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& lane : lanes_) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(lane->mutex);
      threads.swap(lane->threads);
    }
    for (auto& t : threads) t.join();
  }
}

asio::io_context& Runtime::context(std::size_t lane) { return lanes_.at(lane)->context; }

std::vector<asio::any_io_executor> Runtime::executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& lane : lanes_) out.push_back(lane->context.get_executor());
  return out;
}

int Runtime::held(std::size_t lane) const {
  return lanes_.at(lane)->held.load(std::memory_order_relaxed);
}

std::optional<std::string> Runtime::run() {
  std::vector<std::thread> threads;
  threads.emplace_back([this] {
    auto keep_running = asio::make_work_guard(door_);
    try {
      door_.run();
    } catch (const std::exception& e) {
      lanes_[0]->fail(e.what());
    }
  });
  for (std::size_t i = 1; i < lanes_.size(); ++i) threads.emplace_back(run_lane, lanes_[i].get());
  run_lane(lanes_[0].get());
  for (auto& t : threads) t.join();
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Runtime::stop() {
  for (auto& lane : lanes_) {
    {
      std::lock_guard lock(lane->mutex);
      lane->stopping = true;
    }
    lane->wake.notify_all();
    lane->context.stop();
  }
  door_.stop();
}

void LongWork::bind() { lane_.store(t_lane, std::memory_order_relaxed); }

void LongWork::begin() {
  detail::Lane* lane = lane_.load(std::memory_order_relaxed);
  if (!lane && t_lane) {
    lane = t_lane;
    lane_.store(lane, std::memory_order_relaxed);
  }
  if (!lane || begun_.exchange(true)) return;
  int held = lane->held.fetch_add(1) + 1;
  std::lock_guard lock(lane->mutex);
  if (lane->stopping) return;
  if (held > lane->standbys && lane->standbys < kMaxStandbys) {
    try {
      lane->threads.emplace_back(standby, lane, lane->standbys + 1);
      ++lane->standbys;
    } catch (const std::system_error&) {
      // No thread to be had: the lane waits for this work, as it would without standbys.
    }
  }
  lane->wake.notify_all();
}

void LongWork::end() {
  if (!begun_.exchange(false)) return;
  lane_.load(std::memory_order_relaxed)->held.fetch_sub(1);
}

}  // namespace amberlode
