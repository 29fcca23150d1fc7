// The UI runtime: mounts a root element, keeps the component tree, runs the flush cycle (dirty
// components re-render top-down → keyed diff → one patch batch → effects → again until quiet)
// and resolves page events against the current handlers. It is the Bridge that hosts drive.
// Thread rule: create, use and destroy it on the UI thread, the one running `ui_context`.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "ui/bridge.h"
#include "ui/element.h"
#include "ui/task.h"

namespace ui {

struct RuntimeOptions {
  // The clock of ui::sleep in this runtime's tasks. Null: real time times `delay_scale`.
  std::shared_ptr<Clock> clock;
  double delay_scale = 1.0;
};

// Creates the runtime on the UI thread, mounting `root` (a component node / Element). The first
// render and its effects run before it returns; the page gets the tree on `attach`.
// `ui_context` must outlive the runtime.
std::unique_ptr<Bridge> make_runtime(boost::asio::io_context& ui_context, Element root,
                                     RuntimeOptions options = {});

}  // namespace ui
