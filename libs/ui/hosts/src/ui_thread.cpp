#include "ui_thread.h"

#include <platform/log.h>

#include <boost/asio/post.hpp>
#include <exception>

namespace ui::detail {

namespace {
constexpr std::string_view kTarget = "ui";
}

UiThread::UiThread(AppFactory factory, std::function<void()> on_close)
    : work_(context_.get_executor()),
      factory_(std::move(factory)),
      on_close_(std::move(on_close)),
      thread_([this] { run(); }) {
  boost::asio::post(context_, [this] {
    try {
      bridge_ = factory_(context_);
    } catch (const std::exception& e) {
      platform::log::error(kTarget, "Failed to create the UI runtime: {}",
                           platform::log::escape_control(e.what()));
    } catch (...) {
      platform::log::error(kTarget, "Failed to create the UI runtime: unknown exception");
    }
    if (!bridge_) platform::log::error(kTarget, "No UI runtime: the page stays empty");
  });
}

UiThread::~UiThread() { stop(); }

void UiThread::post(std::function<void(Bridge&)> fn) {
  boost::asio::post(context_, [this, fn = std::move(fn)] {
    if (bridge_) fn(*bridge_);
  });
}

void UiThread::stop() {
  if (!thread_.joinable()) return;
  boost::asio::post(context_, [this] {
    // A failing on_close must not keep the runtime alive: its pending tasks would keep the
    // loop running and the join below waiting.
    try {
      if (on_close_) on_close_();
    } catch (const std::exception& e) {
      platform::log::error(kTarget, "on_close failed: {}", platform::log::escape_control(e.what()));
    } catch (...) {
      platform::log::error(kTarget, "on_close failed: unknown exception");
    }
    bridge_.reset();
    // Pending task steps of the destroyed runtime must not run any more.
    context_.stop();
  });
  work_.reset();
  thread_.join();
}

void UiThread::run() {
  // A handler that throws is a bug of the app; it is logged and the loop goes on, so that the
  // window stays usable and closes cleanly.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      platform::log::error(kTarget, "UI thread handler failed: {}",
                           platform::log::escape_control(e.what()));
    } catch (...) {
      platform::log::error(kTarget, "UI thread handler failed: unknown exception");
    }
  }
}

}  // namespace ui::detail
