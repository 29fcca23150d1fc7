// The host's UI thread: the runtime is made and destroyed on it, even when on_close fails, and
// stop() returns while the runtime still has a task waiting.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <ui/runtime.h>
#include <ui/scope.h>
#include <ui/task.h>

#include "ui_thread.h"

namespace {

using namespace std::chrono_literals;

// A runtime that owns a task sleeping for an hour.
ui::Element Waiting(ui::Scope& cx) {
  cx.use_hook([&] {
    cx.spawn([]() -> boost::asio::awaitable<void> { co_await ui::sleep(1h); });
    return 0;
  });
  return ui::p({}, {"waiting"});
}

// Notes the thread it is destroyed on.
class Recorded final : public ui::Bridge {
 public:
  Recorded(std::unique_ptr<ui::Bridge> inner, std::shared_ptr<std::thread::id> ended_on)
      : inner_(std::move(inner)), ended_on_(std::move(ended_on)) {}
  ~Recorded() override { *ended_on_ = std::this_thread::get_id(); }
  void attach(ui::PatchSink sink) override { inner_->attach(std::move(sink)); }
  void detach() override { inner_->detach(); }
  void deliver(std::string_view message) override { inner_->deliver(message); }

 private:
  std::unique_ptr<ui::Bridge> inner_;
  std::shared_ptr<std::thread::id> ended_on_;
};

TEST(UiThread, RuntimeEndsOnItsThreadWhateverOnCloseDoes) {
  for (bool on_close_throws : {false, true}) {
    SCOPED_TRACE(on_close_throws ? "on_close throws" : "on_close returns");
    auto made_on = std::make_shared<std::thread::id>();
    auto ended_on = std::make_shared<std::thread::id>();
    std::atomic<bool> closed = false;
    {
      ui::detail::UiThread ui(
          [&](boost::asio::io_context& io) -> std::unique_ptr<ui::Bridge> {
            *made_on = std::this_thread::get_id();
            return std::make_unique<Recorded>(ui::make_runtime(io, ui::component(Waiting)),
                                              ended_on);
          },
          [&] {
            closed = true;
            if (on_close_throws) throw std::runtime_error("close broke");
          });
      ui.stop();
    }
    EXPECT_TRUE(closed);
    EXPECT_NE(*made_on, std::thread::id());
    EXPECT_NE(*made_on, std::this_thread::get_id());
    EXPECT_EQ(*ended_on, *made_on);
  }
}

}  // namespace
