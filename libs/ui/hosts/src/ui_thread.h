// The UI thread of a host: it runs the runtime's io_context, creates the runtime through the
// app factory and destroys it there again. Other threads reach the runtime only by posting.
// Thread rule: construct, `post` and `stop` from any one host thread; the functions given to
// `post` run on the UI thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "ui/bridge.h"
#include "ui/host.h"

namespace ui::detail {

class UiThread {
 public:
  // Starts the thread and creates the runtime on it.
  UiThread(AppFactory factory, std::function<void()> on_close);
  // Stops the thread if `stop` was not called.
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Runs `fn` with the runtime on the UI thread, in posting order. Dropped after `stop`, and
  // when the factory gave no runtime.
  void post(std::function<void(Bridge&)> fn);

  // Runs on_close and destroys the runtime on the UI thread, then ends the thread. Idempotent.
  void stop();

 private:
  void run();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  AppFactory factory_;              // only touched on the UI thread
  std::function<void()> on_close_;  // only touched on the UI thread
  std::unique_ptr<Bridge> bridge_;  // only touched on the UI thread
  std::thread thread_;
};

}  // namespace ui::detail
