// The service's threads: one io_context per lane, each run by a thread of its own (kept on a
// processor when one is given), so a connection's request is read, run and answered on one
// thread; after its last work a lane's thread looks for more a short while before it sleeps, so
// that the next request finds it awake. Work that keeps its thread for long (a statement that runs
// on) marks itself with a LongWork: while it lasts, a standby thread runs the rest of that lane, so
// the other connections of the lane are not held up behind it. The door (the listeners' accept
// loops) has a thread of its own, so no lane's work ever holds up a new connection. Runtime:
// construct, hand out executors, run() on one thread, stop() from any thread. LongWork: bound and
// ended on the thread doing the work, begun there or from any other thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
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
  // Threads of `lane` inside long work now: while any is, the lane is not the place for a new
  // connection. Any thread.
  int held(std::size_t lane) const;
  // The context of the accept loops, run by a thread of its own.
  boost::asio::io_context& door() { return door_; }

  // Runs lane 0 on the calling thread, the door and every other lane on a thread of its own until
  // stop().
  // A handler that throws stops them all; its text comes back ("Worker stopped: ...").
  std::optional<std::string> run();
  void stop();

 private:
  std::vector<std::unique_ptr<detail::Lane>> lanes_;
  boost::asio::io_context door_{1};
  std::mutex failure_mutex_;
  std::optional<std::string> failure_;  // the first handler's failure; guarded by failure_mutex_
};

// Marks a thread as held by long work. Between begin() and end() (or destruction) a standby
// thread runs the other work of the lane that thread serves. All are cheap when they have nothing
// to do, and do nothing for a thread no Runtime runs. bind() and end() come from the working
// thread; begin() from it or, once bound, from any thread (a watch that sees the work run on),
// at most one begin taking effect until the end.
class LongWork {
 public:
  LongWork() = default;
  ~LongWork() { end(); }
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;

  // Notes the lane of the calling thread as the one this work holds up.
  void bind();
  void begin();
  void end();
  bool active() const { return begun_.load(std::memory_order_relaxed); }

 private:
  std::atomic<detail::Lane*> lane_{nullptr};
  std::atomic<bool> begun_{false};
};

}  // namespace amberlode
