/*
 * Builds the example UI as a tree of component functions that return elements. App creates the
 * signals that several components share (the count, the rows, the tick total) and passes them down
 * in props structs, while state that concerns one component stays in its own scope. Data flows one
 * way: a component reads signals to produce text and attributes, and event handlers, an effect or
 * a timer task write them, which leads to the next render. Handlers capture signals by value, so a
 * copy has to refer to the same stored state as the original.
 */
#include "example_app.h"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <ui/scope.h>
#include <ui/signal.h>
#include <ui/task.h>

namespace examples {
namespace {

using namespace std::chrono_literals;

// The type itself is the look-up key of the context: App provides a Theme and ThemeLabel asks for
// one.
struct Theme {
  std::string name;
};

struct RowItem {
  // Identity of a row, used for the element key, for data-key and by move_row. It has to be unique
  // within the list; labels may repeat.
  std::string key;
  std::string label;
  // RowProps holds a RowItem, so its own defaulted comparison needs this one.
  bool operator==(const RowItem&) const = default;
};

constexpr const char* kPanel =
    "border: 1px solid #2a3f5f; border-radius: 6px; padding: 12px; margin: 8px 0;";

// --- Counter with an effect that mirrors it.

struct CounterProps {
  ui::Signal<int> count;
  bool operator==(const CounterProps&) const = default;
};

ui::Element Counter(ui::Scope& cx, const CounterProps& props) {
  ui::Signal<int> count = props.count;
  // Starts at -1 while the count starts at 0, so "Effect saw -1" shows that the effect has not run
  // yet.
  auto effect_seen = cx.use_signal(-1);
  auto effect_runs = cx.use_signal(0);
  // count is the only signal read in here. The run counter goes through update instead: reading it
  // would make the effect depend on a signal it writes itself.
  cx.use_effect([count, effect_seen, effect_runs] {
    effect_seen.set(count.read());  // read: runs again when the count changes
    effect_runs.update([](int& n) { ++n; });
  });
  const int value = count.read();
  return ui::section(
      {ui::id("counter"), ui::style(kPanel)},
      {ui::h2({}, {"Counter"}), ui::span({ui::id("counter-value")}, {std::to_string(value)}),
       ui::button(
           {ui::id("counter-dec"), ui::on_click([count] { count.update([](int& n) { --n; }); })},
           {"-1"}),
       ui::button({ui::id("counter-inc"), ui::aria_label("Increment"),
                   ui::on_click([count] { count.update([](int& n) { ++n; }); })},
                  {"+1"}),
       ui::button({ui::id("counter-reset"), ui::disabled(value == 0),
                   ui::on_click([count] { count.set(0); })},
                  {"Reset"}),
       ui::p({ui::id("effect-output")}, {fmt::format("Effect saw {}", effect_seen.read())}),
       ui::p({ui::id("effect-runs")}, {fmt::format("Effect runs: {}", effect_runs.read())})});
}

// --- Controlled text field; Enter adds a row.

struct NameFieldProps {
  ui::Signal<std::vector<RowItem>> rows;
  bool operator==(const NameFieldProps&) const = default;
};

ui::Element NameField(ui::Scope& cx, const NameFieldProps& props) {
  auto name = cx.use_signal(std::string());
  auto added = cx.use_signal(0);
  auto rows = props.rows;
  // A reference into the signal, used only while this render builds its elements. The handlers
  // below capture the signal and fetch the text when they run.
  const std::string& current = name.read();
  return ui::section(
      {ui::id("name"), ui::style(kPanel)},
      {ui::h2({}, {"Text field"}),
       ui::input({ui::id("name-input"), ui::type("text"), ui::placeholder("Your name"),
                  ui::value(current), ui::on_input([name](ui::Event& e) { name.set(e.value()); }),
                  ui::on_keydown([name, rows, added](ui::Event& e) {
                    if (e.key() != "Enter") return;
                    // A copy of its own, so trimming leaves the field's text alone and the
                    // name.set below cannot change what was added.
                    std::string text = name.peek();
                    // Only spaces are trimmed. For " Ann " the first non-space is at 1, leaving
                    // "Ann ", then the last is at 2 and the erase from 3 leaves "Ann". With
                    // nothing but spaces the first search gives npos and everything is erased; the
                    // second gives npos too, npos + 1 wraps to 0, and erasing from 0 of an empty
                    // string is allowed.
                    text.erase(0, text.find_first_not_of(' '));
                    text.erase(text.find_last_not_of(' ') + 1);
                    if (text.empty()) return;
                    // The number only grows, so adding the same name twice still gives separate
                    // keys, added-1 and added-2.
                    int n = added.peek() + 1;
                    added.set(n);
                    // Captures n and text by reference, so this relies on update calling the
                    // function before it returns.
                    rows.update([&](std::vector<RowItem>& r) {
                      r.push_back({fmt::format("added-{}", n), text});
                    });
                    name.set("");
                  })}),
       ui::button({ui::id("name-clear"), ui::on_click([name] { name.set(""); })}, {"Clear"}),
       ui::p({ui::id("name-echo")}, {fmt::format("Hello, {}!", current)}),
       ui::p({ui::id("name-length")}, {fmt::format("{} bytes", current.size())})});
}

// --- Keyed list: every row is a component with its own note field.

struct RowProps {
  RowItem item;
  ui::Signal<std::vector<RowItem>> rows;
  bool operator==(const RowProps&) const = default;
};

// Swaps the row with its neighbour, found by key at the time of the click because reversing,
// rotating or adding may have changed its position. In a, b, c, d moving b by +1 swaps positions 1
// and 2 and gives a, c, b, d. An unknown key changes nothing.
void move_row(const ui::Signal<std::vector<RowItem>>& rows, const std::string& key, int by) {
  rows.update([&](std::vector<RowItem>& r) {
    auto it = std::find_if(r.begin(), r.end(), [&](const RowItem& x) { return x.key == key; });
    if (it == r.end()) return;
    auto at = it - r.begin();
    auto to = at + by;
    // The first row moved up gives -1 and the last moved down gives size(); both stay where they
    // are.
    if (to < 0 || to >= static_cast<long>(r.size())) return;
    std::swap(r[at], r[to]);
  });
}

ui::Element Row(ui::Scope& cx, const RowProps& props) {
  // Belongs to this row's scope, not to RowItem, so it follows the row through a reorder only
  // because KeyedList keys the component.
  auto note = cx.use_signal(std::string());
  const RowItem& item = props.item;
  auto rows = props.rows;
  // The click handlers outlive this call, so they capture a copy of the key, not a reference into
  // props.
  std::string key = item.key;
  return ui::li(
      {ui::class_name("row"), ui::attr("data-key", item.key)},
      {ui::span({ui::class_name("row-label")}, {item.label}),
       ui::input({ui::class_name("row-input"), ui::aria_label("Note for " + item.key),
                  ui::value(note.read()),
                  ui::on_input([note](ui::Event& e) { note.set(e.value()); })}),
       ui::button({ui::class_name("row-up"), ui::aria_label("Move " + item.key + " up"),
                   ui::on_click([rows, key] { move_row(rows, key, -1); })},
                  {"↑"}),
       ui::button({ui::class_name("row-down"), ui::aria_label("Move " + item.key + " down"),
                   ui::on_click([rows, key] { move_row(rows, key, +1); })},
                  {"↓"})});
}

struct ListProps {
  ui::Signal<std::vector<RowItem>> rows;
  bool operator==(const ListProps&) const = default;
};

ui::Element KeyedList(ui::Scope&, const ListProps& props) {
  auto rows = props.rows;
  return ui::section(
      {ui::id("list-panel"), ui::style(kPanel)},
      {ui::h2({}, {"Keyed list"}),
       ui::button({ui::id("list-reverse"), ui::on_click([rows] {
                     rows.update([](std::vector<RowItem>& r) { std::reverse(r.begin(), r.end()); });
                   })},
                  {"Reverse"}),
       ui::button({ui::id("list-rotate"), ui::on_click([rows] {
                     rows.update([](std::vector<RowItem>& r) {
                       // With no rows, begin() + 1 would be past the end. Otherwise a, b, c, d
                       // becomes b, c, d, a, and a single row stays as it is.
                       if (!r.empty()) std::rotate(r.begin(), r.begin() + 1, r.end());
                     });
                   })},
                  {"Rotate"}),
       ui::ul({ui::id("list")}, ui::each(rows.read(), [&](const RowItem& item) {
                // Without the key, rows would be matched by position and a note could end up
                // beside another label after a reorder.
                return ui::component(Row, RowProps{item, rows}).key(item.key);
              }))});
}

// --- A child that owns a timer task; it writes its own ticks and the parent's total.

struct TimerProps {
  ui::Signal<int> total;
  bool operator==(const TimerProps&) const = default;
};

ui::Element TimerChild(ui::Scope& cx, const TimerProps& props) {
  // Starts at 0 with each mount, while total lives in App. Hidden after 5 ticks and shown again,
  // the child restarts at 0 and the total goes on from 5.
  auto ticks = cx.use_signal(0);
  auto total = props.total;
  // Ticks are read below, so each one renders this component again. Spawning directly in the body
  // would then add another loop per render; the hook keeps it to one per mount.
  cx.use_hook([&] {
    cx.spawn([ticks, total]() -> boost::asio::awaitable<void> {
      // No exit of its own: the loop ends when the scope that spawned it goes away.
      for (;;) {
        co_await ui::sleep(100ms);
        ticks.update([](int& n) { ++n; });
        total.update([](int& n) { ++n; });
      }
    });
    return true;
  });
  return ui::p({ui::id("timer-ticks")}, {fmt::format("Ticks: {}", ticks.read())});
}

ui::Element ThemeLabel(ui::Scope& cx) {
  // Needs a Theme provided by an ancestor, here App.
  Theme theme = cx.use_context<Theme>();
  return ui::p({ui::id("context-value")}, {"Theme: " + theme.name});
}

// --- A choice list, a checkbox the runtime follows and one it keeps unchecked.

ui::Element Form(ui::Scope& cx) {
  // Has to equal one of the option values below for the select to show a choice.
  auto situation = cx.use_signal(std::string("salarie"));
  // A checkbox reports its state as text: "true" sets this, and other values clear it.
  auto agreed = cx.use_signal(false);
  const std::string& chosen = situation.read();
  std::vector<ui::Element> options{ui::option({ui::value("")}, {"— Choisir —"})};
  for (const auto& [value, label] : std::vector<std::pair<std::string, std::string>>{
           {"etudiant", "Étudiant"}, {"salarie", "Salarié"}, {"retraite", "Retraité"}}) {
    options.push_back(ui::option({ui::value(value)}, {label}).key(value));
  }
  return ui::section(
      {ui::id("form"), ui::style(kPanel)},
      {ui::h2({}, {"Form"}),
       ui::select({ui::id("situation"), ui::value(chosen),
                   ui::on_input([situation](ui::Event& e) { situation.set(e.value()); })},
                  std::move(options)),
       ui::p({ui::id("situation-echo")}, {"Situation: " + chosen}),
       ui::label(
           {},
           {ui::input({ui::id("agree"), ui::type("checkbox"), ui::checked(agreed.read()),
                       ui::on_input([agreed](ui::Event& e) { agreed.set(e.value() == "true"); })}),
            "Agree"}),
       ui::p({ui::id("agree-echo")}, {agreed.read() ? "Agreed: yes" : "Agreed: no"}),
       ui::label({}, {ui::input({ui::id("locked"), ui::type("checkbox"), ui::checked(false)}),
                      "Locked"})});
}

// --- Bubbling and hover.

ui::Element Events(ui::Scope& cx) {
  // "Bubbles" has no handler, so its click is counted by the enclosing div; "Stops" ends
  // propagation before the div sees the click.
  auto outer = cx.use_signal(0);
  auto hovers = cx.use_signal(0);
  return ui::section(
      {ui::id("events"), ui::style(kPanel)},
      {ui::div(
           {ui::id("bubble-outer"), ui::on_click([outer] { outer.update([](int& n) { ++n; }); })},
           {ui::button({ui::id("bubble-pass")}, {"Bubbles"}),
            ui::button(
                {ui::id("bubble-stop"), ui::on_click([](ui::Event& e) { e.stop_propagation(); })},
                {"Stops"})}),
       ui::p({ui::id("outer-clicks")}, {fmt::format("Outer clicks: {}", outer.read())}),
       ui::div({ui::id("hover-target"), ui::style("padding: 8px; background: #232f3e;"),
                ui::on_mouseenter([hovers] { hovers.update([](int& n) { ++n; }); })},
               {"Hover me"}),
       ui::p({ui::id("hover-count")}, {fmt::format("Hovers: {}", hovers.read())})});
}

ui::Element App(ui::Scope& cx) {
  cx.provide_context(Theme{"ocean"});
  auto count = cx.use_signal(0);
  // These keys must not take the form "added-N", which NameField gives to new rows.
  auto rows = cx.use_signal([] {
    return std::vector<RowItem>{{"a", "Alpha"}, {"b", "Bravo"}, {"c", "Charlie"}, {"d", "Delta"}};
  });
  auto timer_shown = cx.use_signal(false);
  // Read by App itself, so a tick renders App as well as the child.
  auto total = cx.use_signal(0);
  // One read decides both the button's text and whether the child exists, so the two agree within
  // a render.
  const bool shown = timer_shown.read();
  return ui::main(
      {ui::id("app"), ui::style("font-family: sans-serif; color: #c6d4df; background: #171a21; "
                                "padding: 16px; min-height: 100vh;")},
      {ui::h1({}, {"UI layer example"}), ui::component(Counter, CounterProps{count}),
       ui::component(NameField, NameFieldProps{rows}), ui::component(KeyedList, ListProps{rows}),
       ui::section(
           {ui::id("timer"), ui::style(kPanel)},
           {ui::button({ui::id("timer-toggle"),
                        ui::on_click([timer_shown] { timer_shown.set(!timer_shown.peek()); })},
                       {shown ? "Hide timer" : "Show timer"}),
            shown ? ui::component(TimerChild, TimerProps{total}) : ui::none(),
            ui::p({ui::id("timer-total")}, {fmt::format("Total ticks: {}", total.read())})}),
       ui::section({ui::id("misc"), ui::style(kPanel)},
                   {ui::component(ThemeLabel),
                    ui::p({ui::id("injection")}, {"<img src=x onerror=alert(1)>"})}),
       ui::component(Form), ui::component(Events)});
}

}  // namespace

// App has internal linkage, so other source files reach it only through here. State is created in
// component scopes, with no mutable globals.
ui::Element example_app() { return ui::component(App); }

}  // namespace examples
