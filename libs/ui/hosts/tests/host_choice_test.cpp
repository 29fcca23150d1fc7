/*
 * Checks how ui::choose_host picks the desktop or browser host from three texts, running one table
 * of cases through a single loop.
 */
#include <gtest/gtest.h>

#include "ui/host.h"

namespace {

// A null text is a value that is not set, kept apart from an empty one; both must lead to the same
// choice.
struct Case {
  const char* name;
  const char* velmora_ui;
  const char* display;
  const char* wayland;
  ui::HostKind expected;
};

TEST(HostChoice, ForcedHostWinsElseTheDisplayDecides) {
  using ui::HostKind;
  // A recognised forced value beats the display: "browser" with ":0" still gives Browser.
  // "Desktop" gives Browser because it is ignored and no display is set.
  const Case cases[] = {
      {"X display", nullptr, ":0", nullptr, HostKind::Desktop},
      {"Wayland display", nullptr, nullptr, "wayland-0", HostKind::Desktop},
      {"no display", nullptr, nullptr, nullptr, HostKind::Browser},
      {"empty display variables", nullptr, "", "", HostKind::Browser},
      {"browser forced with a display", "browser", ":0", nullptr, HostKind::Browser},
      {"desktop forced without a display", "desktop", nullptr, nullptr, HostKind::Desktop},
      {"unknown value is ignored", "terminal", nullptr, nullptr, HostKind::Browser},
      {"value is case sensitive", "Desktop", nullptr, nullptr, HostKind::Browser},
      {"empty value is ignored", "", ":1", nullptr, HostKind::Desktop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui::choose_host(c.velmora_ui, c.display, c.wayland), c.expected);
  }
}

}  // namespace
