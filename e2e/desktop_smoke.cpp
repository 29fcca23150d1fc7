// Desktop smoke test of the UI layer: opens the example app in the real GTK + WebKitGTK window
// (run it under Xvfb), checks the window and the page, clicks through it (DOM clicks that take
// the page's own event path, and one pointer click through GTK), tries to navigate away (waiting
// for the host's policy decision), resizes below the minimum (waiting for the window's configure
// events), saves a screenshot and closes the window.
// Usage: ui_desktop_smoke SCREENSHOT.png   (exit 0: passed, 1: failed)
#include <platform/log.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include <example_app.h>

#include "desktop/driver.h"
#include "ui/host.h"
#include "ui/runtime.h"

namespace {

namespace fs = std::filesystem;
using e2e::desktop::check;

}  // namespace

// The checks are listed as steps before the window exists; run_desktop then returns once the last
// step has closed it. Steps build on the state earlier ones left: the counter goes 0, 2, 3, so
// adding, dropping or moving a click changes the values expected further down.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCREENSHOT.png\n", argv[0]);
    return 2;
  }
  platform::log::init("ui=info");
  // mkdtemp replaces the X's in place, so this must be a writable array; from then on it holds the
  // real directory name, which the cleanup at the end uses.
  char pattern[] = "/tmp/velmora-smoke-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path data_dir = fs::path(pattern) / "webview";
  const fs::path screenshot = argv[1];

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  ui::WindowOptions options;
  options.title = "Velmora UI smoke";
  options.width = 1400;
  options.height = 900;
  options.min_width = 1024;
  options.min_height = 700;
  options.user_data_dir = data_dir;

  platform::log::Capture log;  // the host's decisions, read by the driver
  // The steps capture this pointer by reference because they are built as arguments of the
  // driver's own constructor. It is null until the driver exists, so no step may run before it is
  // set.
  e2e::desktop::Driver* d = nullptr;
  e2e::desktop::Driver driver(
      {options.title, options.width, options.height, options.min_width, options.min_height,
       data_dir},
      {
          [&] {
            d->wait_for("document.querySelector('#counter-value')?.textContent ?? ''", "0",
                        "the page shows the example app");
          },
          [&] {
            d->expect("location.href", "velmora://app/", "the page comes from our own scheme");
          },
          [&] {
            // Under a content policy without 'unsafe-eval', new Function throws an EvalError and
            // the script gives its name; 'allowed' would mean the text was compiled.
            d->expect(
                "(() => { try { new Function('return 1')(); return 'allowed'; }"
                " catch (e) { return e.name; } })()",
                "EvalError", "the page policy forbids running text as code");
          },
          [&] {
            // The markup must come back as literal text, and the count after the bar must be 0:
            // had it been parsed, there would be an img element.
            d->expect(
                "document.querySelector('#injection').textContent + '|' +"
                " document.querySelectorAll('img').length",
                "<img src=x onerror=alert(1)>|0", "markup text stays text");
          },
          [&] {
            d->run(
                "document.querySelector('#counter-inc').click();"
                "document.querySelector('#counter-inc').click(); 'done'");
          },
          [&] {
            d->wait_for("document.querySelector('#counter-value').textContent", "2",
                        "two clicks counted by the runtime");
          },
          [&] {
            d->wait_for("document.querySelector('#effect-output').textContent", "Effect saw 2",
                        "the effect followed the counter");
          },
          [&] { d->run(e2e::desktop::type_into("#name-input", "Ada")); },
          [&] {
            d->wait_for("document.querySelector('#name-echo').textContent", "Hello, Ada!",
                        "typed text reached the runtime");
          },
          [&] {
            // Focus and text go into the first row, Alpha, before the reversal moves it to the
            // end. The bubbling input event stands in for typing, since setting value from a
            // script fires none.
            d->run(
                "const row = document.querySelector('#list li.row input.row-input');"
                " row.focus(); row.value = 'note';"
                " row.dispatchEvent(new Event('input', { bubbles: true }));"
                "document.querySelector('#list-reverse').click();"
                "document.querySelector('#timer-toggle').click(); 'done'");
          },
          [&] {
            d->wait_for(
                "[...document.querySelectorAll('#list .row-label')].map(l => l.textContent)"
                ".join()",
                "Delta,Charlie,Bravo,Alpha", "the keyed list was reversed");
          },
          [&] {
            // Had the row been rebuilt instead of moved, focus would have dropped to the body and
            // 'note' would be lost, so neither half would match.
            d->expect(
                "const a = document.activeElement;"
                "a.closest('li.row')?.querySelector('.row-label')?.textContent + '|' + a.value",
                "Alpha|note", "the focused row field kept focus and text through the move");
          },
          [&] {
            // The first digit must be 1 to 9: "Ticks: 0" is still 'not yet', while 1 or 12 passes,
            // so the exact moment of reading doesn't matter.
            d->wait_for(
                "/^Ticks: [1-9]/.test(document.querySelector('#timer-ticks')"
                "?.textContent ?? '') ? 'ticking' : 'not yet'",
                "ticking", "the child's timer task runs");
          },
          [&] { d->refused_navigation("location.href = 'https://example.org/'; 'done'"); },
          [&] {
            // The counter still at 2 shows the same page lives on; a reload to the same address
            // would have started again from 0.
            d->expect("location.href + '|' + document.querySelector('#counter-value').textContent",
                      "velmora://app/|2", "navigation away from the page is refused");
          },
          [&] { d->pointer_click("#counter-inc"); },
          [&] {
            d->wait_for("document.querySelector('#counter-value').textContent", "3",
                        "a pointer click through the window counted");
          },
          [&] { d->resize_below_minimum(); },
          [&] { d->snapshot(screenshot); },
          [&] { d->close(); },
      },
      60, log);
  // Must come before start(), as the steps dereference d.
  d = &driver;
  driver.start();

  // Outlives run_desktop, since the on_close callback writes to it by reference and it is read
  // after the return.
  std::atomic<bool> closed_on_ui_thread{false};
  options.on_close = [&] { closed_on_ui_thread = true; };
  const int rc = ui::run_desktop(options, [](boost::asio::io_context& ui_context) {
    return ui::make_runtime(ui_context, examples::example_app());
  });
  check(rc == 0, "run_desktop returned 0 after the window closed");
  check(closed_on_ui_thread, "on_close ran before run_desktop returned");

  // With an error code, a failed removal neither throws nor changes the test's result.
  std::error_code ec;
  fs::remove_all(pattern, ec);
  std::printf("%s\n", e2e::desktop::failed() ? "failed" : "passed");
  return e2e::desktop::failed() ? 1 : 0;
}
