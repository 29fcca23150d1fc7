#include <amberlode/async_mutex.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace
}  // namespace amberlode
