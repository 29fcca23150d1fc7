// Runs the UI layer's example app in a desktop window, or in a browser tab when no display is
// present (VELMORA_UI=desktop|browser forces one). For trying the layer and for the end-to-end
// tests; not part of the hub.
#include <platform/log.h>

#include <example_app.h>

#include "ui/host.h"
#include "ui/runtime.h"

int main() {
  platform::log::init("ui=info");
  ui::WindowOptions options;
  options.title = "Velmora UI example";
  options.width = 1400;
  options.height = 900;
  options.min_width = 1024;
  options.min_height = 700;
  return ui::run(options, [](boost::asio::io_context& ui_context) {
    return ui::make_runtime(ui_context, examples::example_app());
  });
}
