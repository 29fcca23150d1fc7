// Blocking work off the UI thread and the test host's real-time waits: the page keeps
// answering while a job runs, results and exceptions come back to the task, an unmounted task
// never resumes, the pool is joined with its io_context, and wait_until sleeps rather than spins.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <ui/blocking.h>
#include <ui/callback.h>
#include <ui/scope.h>
#include <ui/test_host.h>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Holds jobs until the test opens it. A job never waits for ever, so a failing test still ends.
class Gate {
 public:
  void open() { promise_.set_value(); }
  void wait() const { future_.wait_for(10s); }
  bool is_open() const { return future_.wait_for(0s) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// What a job saw, written on the worker, read by the test after the job signalled.
struct JobLog {
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  std::thread::id thread;
};

struct Shared {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<JobLog> log = std::make_shared<JobLog>();
  bool operator==(const Shared&) const = default;
};

// Runs the task `start` makes, once, from its first render; shows `out`.
using Start = ui::Callback<asio::awaitable<void>()>;
struct RunProps {
  ui::Signal<std::string> out;
  Start start;
  bool operator==(const RunProps&) const = default;
};
ui::Element Runner(ui::Scope& cx, const RunProps& p) {
  cx.use_hook([&] {
    cx.spawn(p.start());
    return 0;
  });
  return ui::p({}, {p.out.read()});
}

asio::awaitable<void> compute(ui::Signal<std::string> out, Shared shared, int input) {
  // Named first: a capturing lambda inside the co_await expression breaks under GCC 12.
  auto job = [shared, input] {
    shared.log->thread = std::this_thread::get_id();
    shared.log->started = true;
    shared.gate->wait();
    shared.log->finished = true;
    return input * 2;
  };
  int result = co_await ui::blocking(std::move(job));
  out.set("result " + std::to_string(result));
}

asio::awaitable<void> fail(ui::Signal<std::string> out) {
  try {
    co_await ui::blocking([]() -> int { throw std::runtime_error("disk full"); });
    out.set("no exception");
  } catch (const std::runtime_error& e) {
    out.set(std::string("caught: ") + e.what());
  }
}

asio::awaitable<void> void_job(ui::Signal<std::string> out, std::shared_ptr<int> touched) {
  auto job = [touched] { *touched = 7; };  // read after the task resumed
  co_await ui::blocking(std::move(job));
  out.set("done " + std::to_string(*touched));
}

struct WorkProps {
  ui::Signal<std::string> out;
  Shared shared;
  bool operator==(const WorkProps&) const = default;
};

// A counter that must keep working while the job runs, and buttons that start jobs.
ui::Element Work(ui::Scope& cx, const WorkProps& p) {
  auto clicks = cx.use_signal(0);
  auto spawner = cx.spawner();
  auto out = p.out;
  auto shared = p.shared;
  return ui::div(
      {},
      {ui::button({ui::id("compute"), ui::on_click([spawner, out, shared] {
                     spawner.spawn(compute, out, shared, 21);
                   })},
                  {"compute"}),
       ui::button({ui::id("fail"), ui::on_click([spawner, out] { spawner.spawn(fail, out); })},
                  {"fail"}),
       ui::button({ui::id("void"), ui::on_click([spawner, out] {
                     spawner.spawn(void_job, out, std::make_shared<int>(0));
                   })},
                  {"void"}),
       ui::button({ui::id("count"), ui::on_click([clicks] { clicks.update([](int& n) { ++n; }); })},
                  {std::to_string(clicks.read())}),
       ui::p({ui::id("out")}, {out.read()})});
}

TEST(Blocking, PageAnswersWhileTheJobRunsThenTheResultArrives) {
  ui::Signal<std::string> out("");
  Shared shared;
  ui::TestHost host(ui::component(Work, WorkProps{out, shared}));
  ASSERT_TRUE(host.click(host.select("#compute")));
  ASSERT_TRUE(host.wait_until([&] { return shared.log->started.load(); }));

  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(host.click(host.select("#count")));
    EXPECT_EQ(host.select("#count").text(), std::to_string(i));
  }
  EXPECT_EQ(host.select("#out").text(), "");
  EXPECT_FALSE(shared.log->finished);

  shared.gate->open();
  ASSERT_TRUE(host.wait_until([&] { return host.select("#out").text() == "result 42"; }))
      << host.html();
  EXPECT_NE(shared.log->thread, std::this_thread::get_id());
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(Blocking, ExceptionsAndVoidResultsReachTheTask) {
  struct Case {
    const char* button;
    const char* shown;
  };
  for (const Case& c : {Case{"#fail", "caught: disk full"}, Case{"#void", "done 7"}}) {
    SCOPED_TRACE(c.button);
    ui::Signal<std::string> out("");
    ui::TestHost host(ui::component(Work, WorkProps{out, Shared{}}));
    ASSERT_TRUE(host.click(host.select(c.button)));
    ASSERT_TRUE(host.wait_until([&] { return !host.select("#out").text().empty(); }));
    EXPECT_EQ(host.select("#out").text(), c.shown);
  }
}

// --- What the job holds is moved along, never copied, and let go on the worker.

struct CaptureLog {
  std::atomic<int> live = 0;
  std::thread::id released_on;
};
struct Capture {
  explicit Capture(std::shared_ptr<CaptureLog> l) : log(std::move(l)) { ++log->live; }
  Capture(const Capture& o) : log(o.log) { ++log->live; }
  Capture(Capture&& o) noexcept : log(std::move(o.log)) {}
  ~Capture() {
    if (!log) return;  // moved from
    log->released_on = std::this_thread::get_id();
    --log->live;
  }
  std::shared_ptr<CaptureLog> log;
};

asio::awaitable<void> hold_capture(ui::Signal<std::string> out, std::shared_ptr<CaptureLog> log) {
  auto job = [capture = Capture(log)] { return capture.log->live.load(); };
  int live_in_job = co_await ui::blocking(std::move(job));
  out.set("live in job " + std::to_string(live_in_job));
}

TEST(Blocking, TheJobIsReleasedOnceOnTheWorker) {
  ui::Signal<std::string> out("");
  auto log = std::make_shared<CaptureLog>();
  ui::TestHost host(
      ui::component(Runner, RunProps{out, Start([out, log] { return hold_capture(out, log); })}));
  ASSERT_TRUE(host.wait_until([&] { return !host.select("p").text().empty(); }));
  EXPECT_EQ(host.select("p").text(), "live in job 1");
  EXPECT_EQ(log->live, 0);
  EXPECT_NE(log->released_on, std::this_thread::get_id());
}

// --- Unmounted while the job runs: the task never resumes, its frame goes at once.

struct FrameWatch {
  std::shared_ptr<int> released;
  ~FrameWatch() { ++*released; }
};

asio::awaitable<void> watched_job(ui::Signal<std::string> out, Shared shared,
                                  std::shared_ptr<int> released) {
  FrameWatch watch{released};
  auto job = [shared] {
    shared.log->started = true;
    shared.gate->wait();
    shared.log->finished = true;
    return 1;
  };
  int result = co_await ui::blocking(std::move(job));
  out.set("resumed with " + std::to_string(result));
}

struct JobHolderProps {
  ui::Signal<bool> shown;
  RunProps job;
  bool operator==(const JobHolderProps&) const = default;
};
ui::Element JobHolder(ui::Scope&, const JobHolderProps& p) {
  return ui::div({}, {p.shown.read() ? ui::component(Runner, p.job) : ui::none(),
                      ui::span({}, {p.job.out.read()})});
}

TEST(Blocking, AnUnmountedTaskNeverSeesItsResult) {
  ui::Signal<bool> shown(true);
  ui::Signal<std::string> out("");
  Shared shared;
  auto released = std::make_shared<int>(0);
  Start start([out, shared, released] { return watched_job(out, shared, released); });
  ui::TestHost host(ui::component(JobHolder, JobHolderProps{shown, {out, start}}));
  ASSERT_TRUE(host.wait_until([&] { return shared.log->started.load(); }));

  shown.set(false);
  host.run_until_idle();
  EXPECT_FALSE(host.select("p"));
  EXPECT_EQ(*released, 1);  // not waiting for the job to end

  shared.gate->open();
  // Runs until the io_context has no work left: the job's completion has been posted and
  // handled (dropped) by then.
  host.io().restart();
  host.io().run_for(10s);
  EXPECT_TRUE(shared.log->finished);
  host.run_until_idle();
  EXPECT_EQ(out.peek(), "");
  EXPECT_EQ(host.select("span").text(), "");
}

// --- Outside a runtime too; the pool is joined with its io_context.

asio::awaitable<void> plain_wait(Shared shared, std::shared_ptr<bool> resumed) {
  auto job = [shared] {
    shared.log->started = true;
    shared.gate->wait();
    shared.log->finished = true;
  };
  co_await ui::blocking(std::move(job));
  *resumed = true;
}

TEST(Blocking, TheIoContextWaitsForARunningJobWhenDestroyed) {
  Shared shared;
  auto resumed = std::make_shared<bool>(false);
  std::thread opener;
  {
    asio::io_context io;
    asio::co_spawn(io, plain_wait(shared, resumed), asio::detached);
    while (!shared.log->started) io.run_one_for(10ms);
    opener = std::thread([gate = shared.gate] {
      std::this_thread::sleep_for(20ms);
      gate->open();
    });
  }  // joins the pool: the job has finished, its result was dropped with the io_context
  opener.join();
  EXPECT_TRUE(shared.log->finished);
  EXPECT_FALSE(*resumed);
}

asio::awaitable<void> stoppable_wait(Shared shared, std::shared_ptr<bool> resumed) {
  // Stands for a long extraction that looks at the token between chunks.
  auto job = [shared](std::stop_token stop) {
    shared.log->started = true;
    // Bounded, so that a stop request that never comes fails the test instead of hanging it.
    for (int i = 0; i < 5000 && !stop.stop_requested() && !shared.gate->is_open(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    shared.log->finished = stop.stop_requested();
    return 7;
  };
  int value = co_await ui::blocking(std::move(job));
  *resumed = value == 7;
}

TEST(Blocking, AJobTakingAStopTokenIsAskedToStopWhenItsIoContextEnds) {
  Shared shared;
  auto resumed = std::make_shared<bool>(false);
  {
    asio::io_context io;
    asio::co_spawn(io, stoppable_wait(shared, resumed), asio::detached);
    while (!shared.log->started) io.run_one_for(10ms);
  }  // the gate never opens: only the stop request lets the join return
  EXPECT_TRUE(shared.log->finished);
  EXPECT_FALSE(*resumed);

  // While its io_context lives, the token is not stopped and the result arrives as usual.
  Shared open_gate;
  open_gate.gate->open();
  asio::io_context io;
  asio::co_spawn(io, stoppable_wait(open_gate, resumed), asio::detached);
  io.run();
  EXPECT_FALSE(open_gate.log->finished);
  EXPECT_TRUE(*resumed);
}

// --- wait_until: real TCP on loopback, time-out, no busy loop.

asio::awaitable<void> fetch_line(ui::Signal<std::string> out, unsigned short port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                asio::use_awaitable);
  asio::streambuf buffer;
  co_await asio::async_read_until(socket, buffer, '\n', asio::use_awaitable);
  std::istream in(&buffer);
  std::string line;
  std::getline(in, line);
  out.set(line);
}

TEST(WaitUntil, SeesAnAnswerFromARealPeer) {
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread peer([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    std::this_thread::sleep_for(30ms);  // the answer comes after the host went idle
    asio::write(s, asio::buffer(std::string("pong\n")));
  });
  ui::Signal<std::string> out("");
  const unsigned short port = acceptor.local_endpoint().port();
  ui::TestHost host(
      ui::component(Runner, RunProps{out, Start([out, port] { return fetch_line(out, port); })}));
  EXPECT_EQ(host.select("p").text(), "");
  EXPECT_TRUE(host.wait_until([&] { return host.select("p").text() == "pong"; }));
  peer.join();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(WaitUntil, GivesUpAfterTheTimeOutWithoutSpinning) {
  ui::TestHost host(ui::p({}, {"idle"}));
  int checks = 0;
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  EXPECT_FALSE(host.wait_until(
      [&] {
        ++checks;
        return false;
      },
      300ms));
  const double cpu = thread_cpu_seconds() - cpu_start;
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  EXPECT_GE(wall, 300ms);
  EXPECT_GE(checks, 2);
  // A busy loop would burn the whole wait on this thread.
  EXPECT_LT(cpu, 0.1) << checks << " checks";
}

}  // namespace
