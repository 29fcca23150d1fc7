// The service's threads: one io_context per lane, each run by a thread of its own (kept on a
// processor when one is given), so a connection's request is read, run and answered on one
// thread; after its last work a lane's thread looks for more a short while before it sleeps, so
// that the next request finds it awake. Work that keeps its thread for long (a statement that runs
// on) marks itself with a LongWork: while it lasts, a standby thread runs the rest of that lane, so
// the other connections of the lane are not held up behind it. Runtime: construct, hand out
// executors, run() on one thread, stop() from any thread. LongWork: used on the thread doing the
// work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amberlode {

namespace detail {
struct Lane;
}

class Runtime {
 public:
  // One lane per entry of `cpus`: the processor its thread is kept on, or none.
  explicit Runtime(std::vector<std::optional<int>> cpus);
  // Stops the lanes and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return lanes_.size(); }
  boost::asio::io_context& context(std::size_t lane);
  std::vector<boost::asio::any_io_executor> executors() const;

  // Runs lane 0 on the calling thread and every other lane on a thread of its own until stop().
  // A handler that throws stops them all; its text comes back ("Worker stopped: ...").
  std::optional<std::string> run();
  void stop();

 private:
  std::vector<std::unique_ptr<detail::Lane>> lanes_;
  std::mutex failure_mutex_;
  std::optional<std::string> failure_;  // the first handler's failure; guarded by failure_mutex_
};

// Marks the calling thread as held by long work. Between begin() and end() (or destruction) a
// standby thread runs the other work of the lane the calling thread serves. Both are cheap when
// they have nothing to do, and do nothing on a thread no Runtime runs. Same thread only.
class LongWork {
 public:
  LongWork() = default;
  ~LongWork() { end(); }
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;

  void begin();
  void end();
  bool active() const { return lane_ != nullptr; }

 private:
  detail::Lane* lane_ = nullptr;
};

}  // namespace amberlode
