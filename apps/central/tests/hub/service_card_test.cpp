// The service card: what it shows for each kind of service, and that a click anywhere on it
// (the "Installer" badge included) opens or focuses the service's tab and installs nothing.
#include "components/service_card.h"

#include "hub_fixture.h"

namespace central::test {
namespace {

using components::ServiceCard;
using components::ServiceCardProps;

// Renders service cards on the test host and checks their badges, then the tabs that clicks and
// keys open. This helper builds the sample service for the badge table, varying only the type, the
// two flags and the description. The click test instead takes two services from the hub's own list
// and follows the app state through one sequence, where each step relies on the tabs left by the
// one before.
ServiceSummary summary(std::uint8_t type, bool installed, bool favorite,
                       std::string description = "Une description") {
  ServiceSummary s;
  s.id = "notes";
  s.name = "Notes";
  s.description = std::move(description);
  s.icon = "📝";
  s.version = "1.0.0";
  s.developer = "Velmora";
  s.installed = installed;
  s.favorite = favorite;
  s.service_type = type;
  return s;
}

TEST(ServiceCard, Badges) {
  struct Case {
    const char* name;
    ServiceSummary service;
    bool compact;
    const char* type_label;
    const char* type_color;
    std::vector<std::string> right;  // the right-hand badges, in order
    // Empty means no paragraph at all, which differs from "", where the paragraph is there without
    // text.
    std::optional<std::string> description;
  };
  const Case cases[] = {
      {"installed favourite",
       summary(1, true, true),
       false,
       "Interne ULV",
       "#3b82f6",
       {"⭐", "Installé"},
       "Une description"},
      {"not installed",
       summary(2, false, false),
       false,
       "Surface Web",
       "#10b981",
       {"Installer"},
       "Une description"},
      {"empty description keeps its paragraph",
       summary(3, false, true, ""),
       false,
       "Inter-ULV",
       "#8b5cf6",
       {"⭐", "Installer"},
       ""},
      {"compact has no description",
       summary(1, true, false),
       true,
       "Interne ULV",
       "#3b82f6",
       {"Installé"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext hub;
    const ServiceCardProps props{c.service, c.compact};
    // The props are captured by value, so the render function does not depend on the loop's
    // variables.
    ui::TestHost host(hosted(hub.context(), [props] { return ui::component(ServiceCard, props); }));
    EXPECT_EQ(host.select("h3").text(), "Notes");
    ui::TestNode paragraph = host.select("p");
    EXPECT_EQ(bool(paragraph), c.description.has_value());
    if (paragraph) {
      EXPECT_EQ(paragraph.text(), *c.description);
    }

    // Bottom row: the type badge (dot and label) on the left, the other badges on the right.
    ui::TestNode badge = host.find_text(c.type_label);
    ASSERT_TRUE(badge);
    const std::string badge_style = *badge.attr("style");
    EXPECT_NE(badge_style.find(std::string("color: ") + c.type_color + ";"), std::string::npos);
    // The background is the label's colour with two more hex digits for its opacity: "#3b82f6"
    // becomes "#3b82f620", and 0x20 of 255 is about 13%.
    EXPECT_NE(badge_style.find(std::string("background: ") + c.type_color + "20;"),
              std::string::npos);
    const auto ends = badge.parent().children();
    // Asserted because ends[1] is read next; the row must hold exactly the type badge's side and
    // the other badges' side.
    ASSERT_EQ(ends.size(), 2u);
    std::vector<std::string> right;
    for (const auto& b : ends[1].children()) right.push_back(b.text());
    // Compares the whole list, so a missing badge, an extra one or a changed order all fail.
    EXPECT_EQ(right, c.right);
  }
}

TEST(ServiceCard, ClickOpensOrFocusesTheServiceTab) {
  HubContext hub;
  const ServiceSummary skarrow = hub.app_state().peek().service_list[0];  // not installed
  ASSERT_EQ(skarrow.id, "skarrow");
  const ServiceSummary market = hub.app_state().peek().service_list.back();
  ui::TestHost host(hosted(hub.context(), [skarrow, market] {
    return ui::div({}, {ui::component(ServiceCard, ServiceCardProps{skarrow, false}),
                        ui::component(ServiceCard, ServiceCardProps{market, false})});
  }));
  ASSERT_TRUE(host.click(host.find_all_text("Installer").at(0)));  // the badge is no button
  const AppState& s = hub.app_state().peek();
  // One tab was open before the click, so the new one has index 1 and becomes the active tab.
  ASSERT_EQ(s.tabs.size(), 2u);
  EXPECT_EQ(s.tabs[1], (TabInfo{"skarrow", "Skarrow", std::string("skarrow"), true}));
  EXPECT_EQ(s.active_tab, 1u);
  // The click landed on the "Installer" badge, yet nothing may be installed by it.
  EXPECT_TRUE(hub.manager().installed_services().empty());

  // "Services" is the text by which the market's card is found; its click adds a third tab at
  // index 2.
  ASSERT_TRUE(host.click(host.find_text("Services")));
  EXPECT_EQ(hub.app_state().peek().tabs.back().service_id, "market");
  EXPECT_EQ(hub.app_state().peek().active_tab, 2u);

  ASSERT_TRUE(host.click(host.find_text("Skarrow")));
  // Skarrow already has a tab, so the count stays at three and only the active index goes back to
  // 1.
  EXPECT_EQ(hub.app_state().peek().tabs.size(), 3u);
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  EXPECT_EQ(hub.app_state().peek().section, HeaderSection::Salon);

  // From the keyboard: the card takes the focus, and Enter or Space opens it like a click.
  const auto cards = host.select_all("[tabindex]");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].attr("tabindex"), "0");
  // press() succeeds because the key is delivered, but a letter must leave the active tab alone.
  // The Enter below then moves it from 1 to 2, which shows the card does listen.
  ASSERT_TRUE(host.press(cards[1], "a"));
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  ASSERT_TRUE(host.press(cards[1], "Enter"));
  EXPECT_EQ(hub.app_state().peek().active_tab, 2u);
  ASSERT_TRUE(host.press(cards[0], " "));
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  // The keyboard takes the same path as the click: tabs already open are focused, never opened
  // twice.
  EXPECT_EQ(hub.app_state().peek().tabs.size(), 3u);
}

}  // namespace
}  // namespace central::test
