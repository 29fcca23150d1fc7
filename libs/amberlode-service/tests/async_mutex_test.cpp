#include <amberlode/async_mutex.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;

// Tasks on four threads suspend while holding the lock; no update may be lost or interleaved.
TEST(AsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
  asio::io_context io(4);
  AsyncMutex mutex;
  long counter = 0;  // guarded by mutex
  int inside = 0;    // guarded by mutex
  bool overlapped = false;
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await mutex.lock();
            if (++inside != 1) overlapped = true;
            long seen = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            --inside;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// Work from tasks on four threads, each task on a context of its own as in the service: no two
// pieces overlap, none is lost, each completes on its own task's thread, and an exception
// reaches the task whose work threw, wherever the work ran.
TEST(AsyncMutex, RunsWorkExclusivelyAndCompletesOnTheCallersThread) {
  constexpr int kContexts = 4;
  constexpr int kTasksEach = 8;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  AsyncMutex mutex;
  long counter = 0;  // guarded by mutex
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> wrong_thread{0};
  std::atomic<int> caught{0};
  std::vector<std::thread::id> owners(kContexts);
  for (int c = 0; c < kContexts; ++c) {
    for (int t = 0; t < kTasksEach; ++t) {
      asio::co_spawn(
          *contexts[c],
          [&, c]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              auto work = [&] {
                if (++inside != 1) overlapped = true;
                ++counter;
                --inside;
                if (i % 50 == 0) throw std::runtime_error("thrown");
              };
              try {
                co_await mutex.run(work);
              } catch (const std::runtime_error&) {
                ++caught;
              }
              if (std::this_thread::get_id() != owners[c]) ++wrong_thread;
            }
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int c = 0; c < kContexts; ++c) {
    threads.emplace_back([&, c] {
      owners[c] = std::this_thread::get_id();
      ++ready;
      while (ready < kContexts) std::this_thread::yield();
      contexts[c]->run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{kContexts} * kTasksEach * kRounds);
  EXPECT_EQ(wrong_thread, 0);
  EXPECT_EQ(caught, kContexts * kTasksEach * (kRounds / 50));
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// A lock() waiter queued among pieces of work gets the lock in its turn, and work queued
// behind it waits until it lets go.
TEST(AsyncMutex, LockWaitersAndWorkShareOneQueue) {
  asio::io_context io(1);
  AsyncMutex mutex;
  std::vector<int> order;
  ASSERT_TRUE(mutex.try_lock());
  auto worker = [&](int n) -> asio::awaitable<void> {
    auto work = [&] { order.push_back(n); };
    co_await mutex.run(work);
  };
  auto locker = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(2);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    order.push_back(3);
  };
  asio::co_spawn(io, worker(1), asio::detached);
  asio::co_spawn(io, locker(), asio::detached);
  asio::co_spawn(io, worker(4), asio::detached);
  io.poll();  // all three are queued behind the held lock
  mutex.unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// A holder that has run work for others as long as its bound lets its own task go on, then takes
// up the queue again on its own thread, the lock held throughout: work is run in the order it was
// queued, and none of it waits for the other tasks' thread. Each piece here outlasts the bound, so
// the holder's own task goes on right after the first.
TEST(AsyncMutex, HolderResumesItsTaskThenRunsTheRestOfTheQueue) {
  asio::io_context holder_io(1);
  asio::io_context others_io(1);
  AsyncMutex mutex;
  std::vector<int> order;  // guarded by mutex, but for the holder's own entry (-1)
  constexpr int kOthers = 4;
  int completed = 0;
  ASSERT_TRUE(mutex.try_lock());
  auto worker = [&](int n) -> asio::awaitable<void> {
    auto work = [&] {
      std::this_thread::sleep_for(AsyncMutex::kRunForOthersFor);
      order.push_back(n);
    };
    co_await mutex.run(work);
    ++completed;
  };
  auto holder = [&]() -> asio::awaitable<void> {
    auto work = [&] { order.push_back(0); };
    co_await mutex.run(work);
    order.push_back(-1);
  };
  asio::co_spawn(holder_io, holder(), asio::detached);
  holder_io.poll();
  for (int n = 1; n <= kOthers; ++n) asio::co_spawn(others_io, worker(n), asio::detached);
  others_io.poll();  // all queued behind the holder's task
  mutex.unlock();    // the lock passes to the holder's task, on its thread
  holder_io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, -1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock()) << "released once the queue is empty";
  mutex.unlock();
  others_io.run();
  EXPECT_EQ(completed, kOthers);
}

}  // namespace
}  // namespace amberlode
