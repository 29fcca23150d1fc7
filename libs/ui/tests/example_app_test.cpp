// The example app on the test host: what the browser tests will also drive, checked here
// without a browser. Also the test host's own queries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <example_app.h>
#include <ui/test_host.h>

namespace {

using namespace std::chrono_literals;

// Returns the data-key of each direct li.row child of #list, in the order select_all gives them,
// so comparing the result checks order as well as membership. The attribute is dereferenced
// unchecked: a matching row must carry data-key.
std::vector<std::string> row_keys(const ui::TestHost& host) {
  std::vector<std::string> keys;
  for (const auto& row : host.select_all("#list > li.row")) keys.push_back(*row.attr("data-key"));
  return keys;
}

// The assertions follow each click directly, with no run_until_idle between, so they rely on click
// returning after the re-render and its effects. The effect runs once on mount and once per
// change: two increments bring the run count from 1 to 3.
TEST(ExampleApp, CounterEffectAndDisabledReset) {
  ui::TestHost host(examples::example_app());
  EXPECT_EQ(host.select("#counter-value").text(), "0");
  EXPECT_EQ(host.select("#effect-output").text(), "Effect saw 0");
  EXPECT_EQ(host.select("#effect-runs").text(), "Effect runs: 1");
  EXPECT_TRUE(host.select("#counter-reset").attr("disabled"));
  // A click on a disabled button returns false; the same button accepts one below, once the count
  // is no longer 0.
  EXPECT_FALSE(host.click(host.select("#counter-reset")));

  EXPECT_TRUE(host.click(host.find_role("button", "Increment")));
  EXPECT_TRUE(host.click(host.select("#counter-inc")));
  EXPECT_EQ(host.select("#counter-value").text(), "2");
  EXPECT_EQ(host.select("#effect-output").text(), "Effect saw 2");
  EXPECT_EQ(host.select("#effect-runs").text(), "Effect runs: 3");
  EXPECT_FALSE(host.select("#counter-reset").attr("disabled"));
  EXPECT_TRUE(host.click(host.find_text("Reset")));
  EXPECT_EQ(host.select("#counter-value").text(), "0");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ExampleApp, TextFieldAndEnterAddsARow) {
  ui::TestHost host(examples::example_app());
  ui::TestNode field = host.find_role("textbox", "Your name");
  ASSERT_TRUE(field);
  host.type(field, "  Zoé ");
  EXPECT_EQ(host.select("#name-echo").text(), "Hello,   Zoé !");
  // The length counts UTF-8 bytes, not characters: two spaces, Z, o, two bytes for é and the
  // trailing space make 7. The echo keeps the spaces, while the row added below gets the trimmed
  // label.
  EXPECT_EQ(host.select("#name-length").text(), "7 bytes");
  host.press(field, "Enter");
  EXPECT_EQ(field.value(), "");
  EXPECT_EQ(row_keys(host), (std::vector<std::string>{"a", "b", "c", "d", "added-1"}));
  EXPECT_EQ(host.select("li[data-key=added-1] .row-label").text(), "Zoé");
  host.press(field, "Enter");  // empty: nothing added
  EXPECT_EQ(row_keys(host).size(), 5u);
  host.type(field, "x");
  host.click(host.select("#name-clear"));
  EXPECT_EQ(field.value(), "");
}

TEST(ExampleApp, ReorderKeepsRowStateAndNodes) {
  ui::TestHost host(examples::example_app());
  for (const char* k : {"a", "b", "c", "d"}) {
    host.type(host.find_role("textbox", std::string("Note for ") + k), std::string("n-") + k);
  }
  // Kept to compare after the moves. A field that was rebuilt instead of moved would come back
  // under a new id, even if its text had been restored.
  const std::uint64_t field_b = host.find_role("textbox", "Note for b").id();
  host.click(host.select("#list-reverse"));
  EXPECT_EQ(row_keys(host), (std::vector<std::string>{"d", "c", "b", "a"}));
  // Moving b up swaps it with the row before it, so d,c,b,a becomes d,b,c,a. The rotate that
  // follows takes the first row to the end, giving b,c,a,d.
  host.click(host.find_role("button", "Move b up"));
  EXPECT_EQ(row_keys(host), (std::vector<std::string>{"d", "b", "c", "a"}));
  host.click(host.select("#list-rotate"));
  EXPECT_EQ(row_keys(host), (std::vector<std::string>{"b", "c", "a", "d"}));
  for (const char* k : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(host.find_role("textbox", std::string("Note for ") + k).value(),
              std::string("n-") + k);
  }
  EXPECT_EQ(host.find_role("textbox", "Note for b").id(), field_b);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ExampleApp, TimerChildTicksAndStopsWhenHidden) {
  ui::TestHost host(examples::example_app());
  EXPECT_FALSE(host.select("#timer-ticks"));
  host.click(host.find_text("Show timer"));
  EXPECT_EQ(host.select("#timer-ticks").text(), "Ticks: 0");
  // Virtual time, so nothing really waits. With a tick every 100 ms, 350 ms covers those at 100,
  // 200 and 300 and stops short of the fourth.
  host.advance(350ms);
  EXPECT_EQ(host.select("#timer-ticks").text(), "Ticks: 3");
  EXPECT_EQ(host.select("#timer-total").text(), "Total ticks: 3");
  host.click(host.find_text("Hide timer"));
  EXPECT_FALSE(host.select("#timer-ticks"));
  // Ten more ticks would fit in this second, so an unchanged total shows that hiding the child
  // ended its timer. The total outlives the child: 3 from the first one plus 1 from the next gives
  // 4.
  host.advance(1s);
  EXPECT_EQ(host.select("#timer-total").text(), "Total ticks: 3");
  host.click(host.find_text("Show timer"));  // a fresh child starts from zero
  host.advance(100ms);
  EXPECT_EQ(host.select("#timer-ticks").text(), "Ticks: 1");
  EXPECT_EQ(host.select("#timer-total").text(), "Total ticks: 4");
}

TEST(ExampleApp, ContextInjectionBubblingAndHover) {
  ui::TestHost host(examples::example_app());
  EXPECT_EQ(host.select("#context-value").text(), "Theme: ocean");
  EXPECT_EQ(host.select("#injection").text(), "<img src=x onerror=alert(1)>");
  // The markup-like string must stay text: had it been parsed as HTML, an img element would be
  // found here.
  EXPECT_TRUE(host.select_all("img").empty());
  host.click(host.select("#bubble-pass"));
  host.click(host.select("#bubble-stop"));
  host.click(host.select("#bubble-pass"));
  // Three clicks but a count of 2: the one on #bubble-stop does not reach the outer handler.
  EXPECT_EQ(host.select("#outer-clicks").text(), "Outer clicks: 2");
  host.hover(host.select("#hover-target"));
  EXPECT_EQ(host.select("#hover-count").text(), "Hovers: 1");
}

TEST(ExampleApp, ChoiceListAndCheckboxes) {
  ui::TestHost host(examples::example_app());
  EXPECT_EQ(host.select("#situation").value(), "salarie");
  EXPECT_EQ(host.select("#situation-echo").text(), "Situation: salarie");
  EXPECT_TRUE(host.set_value(host.select("#situation"), "retraite"));
  EXPECT_EQ(host.select("#situation-echo").text(), "Situation: retraite");

  EXPECT_TRUE(host.click(host.select("#agree")));
  EXPECT_TRUE(host.select("#agree").checked());
  EXPECT_EQ(host.select("#agree-echo").text(), "Agreed: yes");
  // click returns true although the box ends up unchecked: the result does not say that the state
  // changed, so the state needs its own check.
  EXPECT_TRUE(host.click(host.select("#locked")));
  EXPECT_FALSE(host.select("#locked").checked());
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(TestHost, Selectors) {
  ui::TestHost host(examples::example_app());
  struct Case {
    const char* selector;
    std::size_t count;
  };
  // Counts depend on the example app's initial four rows, so changing its markup can change them.
  // The 13 labelled elements are 1 + 3 × 4. "section > li" finds nothing because > takes direct
  // children only and the rows sit inside the ul. The malformed selectors at the end must give an
  // empty result, not an error.
  const Case cases[] = {
      {"li", 4},
      {"ul#list > li.row", 4},
      {"#list .row-input", 4},
      {"main section > h2", 4},
      {"section > li", 0},
      {"li[data-key=c]", 1},
      {"li[data-key=\"c\"] button.row-up", 1},
      {"[aria-label]", 13},  // the increment button and three per row
      {"*", 0},              // counted below
      {"#nope", 0},
      {"li[", 0},
      {"> li", 0},
      {"li >", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    if (std::string(c.selector) == "*") {
      // Only a lower bound, so that small additions to the app do not break this case.
      EXPECT_GT(host.select_all("*").size(), 40u);
    } else {
      EXPECT_EQ(host.select_all(c.selector).size(), c.count);
    }
  }
  EXPECT_EQ(host.find_role("heading", "Keyed list").tag(), "h2");
  EXPECT_EQ(host.find_role("main").attr("id"), "app");
  EXPECT_FALSE(host.find_role("button", "No such button"));
  EXPECT_EQ(host.find_text("Alpha").tag(), "span");  // the innermost match
  EXPECT_EQ(host.find_all_text("↑").size(), 4u);
}

}  // namespace
