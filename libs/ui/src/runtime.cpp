/*
 * Creates the Core and returns it as a Bridge, so callers need only the interface.
 */
#include "ui/runtime.h"

#include "core.h"

namespace ui {

std::unique_ptr<Bridge> make_runtime(boost::asio::io_context& ui_context, Element root,
                                     RuntimeOptions options) {
  return std::make_unique<detail::Core>(ui_context, std::move(root), std::move(options));
}

}  // namespace ui
