// Fields the runtime sets (value, checked, a select's choice), checked on the test host: a value
// decided before the page's latest input never overwrites it, a change the handler does not
// take is put back, a select shows the runtime's choice on mount, reload and late options, and
// a checkbox reports its checked state.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <ui/scope.h>
#include <ui/test_host.h>

namespace {

// --- A chat field: "!" at the end sends the text and empties the field.

struct ChatProps {
  ui::Signal<std::string> text;
  ui::Signal<std::vector<std::string>> sent;
  bool operator==(const ChatProps&) const = default;
};
ui::Element Chat(ui::Scope&, const ChatProps& p) {
  auto text = p.text;
  auto sent = p.sent;
  return ui::div({}, {ui::input({ui::value(text.read()), ui::on_input([text, sent](ui::Event& e) {
                                   const std::string& v = e.value();
                                   if (!v.empty() && v.back() == '!') {
                                     sent.update([&](auto& s) { s.push_back(v); });
                                     text.set("");
                                   } else {
                                     text.set(v);
                                   }
                                 }),
                                 ui::on_keydown([text, sent](ui::Event& e) {
                                   if (e.key() != "Enter") return;
                                   sent.update([&](auto& s) { s.push_back(text.peek()); });
                                   text.set("");
                                 })}),
                      ui::p({}, {text.read()})});
}

TEST(Fields, AValueDecidedBeforeTheLatestInputDoesNotOverwriteIt) {
  ui::Signal<std::string> text("");
  ui::Signal<std::vector<std::string>> sent;
  ui::TestHost host(ui::component(Chat, ChatProps{text, sent}));
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page == 0 ? "first page" : "after a reload");
    ui::TestNode input = host.select("input");
    // The whole text is in the field before the runtime answers the first key; it empties the
    // field at "!", but the person has typed on since.
    host.type_burst(input, "hi!yo");
    EXPECT_EQ(input.value(), "hi!yo");
    EXPECT_EQ(text.peek(), "hi!yo");
    EXPECT_EQ(host.select("p").text(), "hi!yo");
    EXPECT_EQ(sent.peek().back(), "hi!");
    // Answered key by key, the emptying reaches the field.
    host.set_value(input, "");
    host.type(input, "ok!");
    EXPECT_EQ(input.value(), "");
    EXPECT_EQ(text.peek(), "");
    host.reload();  // the new page numbers its events from 1 again
  }
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(Fields, ValuePatchesCarryTheLastEventSeen) {
  ui::Signal<std::string> text("");
  ui::Signal<std::vector<std::string>> sent;
  ui::TestHost host(ui::component(Chat, ChatProps{text, sent}));
  const std::string id = std::to_string(host.select("input").id());
  host.deliver(R"({"node":)" + id + R"(,"type":"input","value":"first","seq":4})");
  host.clear_batches();
  host.deliver(R"({"node":)" + id + R"(,"type":"keydown","key":"Enter"})");
  ASSERT_EQ(host.batches().size(), 1u);
  EXPECT_NE(host.batches()[0].find(R"(["prop",)" + id + R"(,"value","",4])"), std::string::npos)
      << host.batches()[0];
  // The page typed on before the emptying reached it: that text stands, nothing is sent back.
  host.clear_batches();
  host.deliver(R"({"node":)" + id + R"(,"type":"input","value":"firsts","seq":5})");
  EXPECT_EQ(text.peek(), "firsts");
  for (const auto& batch : host.batches()) EXPECT_EQ(batch.find("\"prop\""), std::string::npos);
  EXPECT_EQ(sent.peek(), std::vector<std::string>{"first"});
}

// A field the runtime empties and disables at "!" (while the message goes out): what the person
// typed before the disabling reached the page is not taken, and the field shows that.
struct SendingProps {
  ui::Signal<std::string> text;
  ui::Signal<bool> sending;
  bool operator==(const SendingProps&) const = default;
};
ui::Element Sending(ui::Scope&, const SendingProps& p) {
  auto text = p.text;
  auto sending = p.sending;
  return ui::input({ui::value(text.read()), ui::disabled(sending.read()),
                    ui::on_input([text, sending](ui::Event& e) {
                      const bool done = !e.value().empty() && e.value().back() == '!';
                      text.set(done ? "" : e.value());
                      if (done) sending.set(true);
                    })});
}

TEST(Fields, TextTypedIntoAFieldDisabledMeanwhileIsNotKept) {
  ui::Signal<std::string> text("");
  ui::Signal<bool> sending(false);
  ui::TestHost host(ui::component(Sending, SendingProps{text, sending}));
  ui::TestNode input = host.select("input");
  EXPECT_TRUE(host.type_burst(input, "hi!yo"));
  EXPECT_TRUE(input.attr("disabled"));
  EXPECT_EQ(text.peek(), "");
  EXPECT_EQ(input.value(), "");
}

// --- A change the handler does not take is put back.

struct GuardedProps {
  ui::Signal<std::string> text;
  int mode;  // 0: keeps three characters, 1: no input handler, 2: a handler that ignores it
  bool operator==(const GuardedProps&) const = default;
};
ui::Element Guarded(ui::Scope&, const GuardedProps& p) {
  auto text = p.text;
  ui::Attrs attrs{ui::value(text.read())};
  if (p.mode == 0) {
    attrs.items().push_back(
        ui::on_input([text](ui::Event& e) { text.set(e.value().substr(0, 3)); }));
  } else if (p.mode == 2) {
    attrs.items().push_back(ui::on_input([] {}));
  }
  return ui::input(std::move(attrs));
}

TEST(Fields, AChangeTheHandlerDoesNotTakeIsPutBack) {
  struct Case {
    const char* name;
    int mode;
    const char* start;
    const char* typed;
    const char* shown;
  };
  for (const Case& c : {Case{"keeps three characters", 0, "", "abcdef", "abc"},
                        Case{"no input handler", 1, "fixed", "xy", "fixed"},
                        Case{"a handler that ignores it", 2, "fixed", "xy", "fixed"}}) {
    for (bool burst : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (burst ? ", typed ahead" : ", key by key"));
      ui::Signal<std::string> text(c.start);
      ui::TestHost host(ui::component(Guarded, GuardedProps{text, c.mode}));
      ui::TestNode input = host.select("input");
      EXPECT_TRUE(burst ? host.type_burst(input, c.typed) : host.type(input, c.typed));
      EXPECT_EQ(input.value(), c.shown);
      EXPECT_EQ(text.peek(), c.shown);
    }
  }
}

// --- A select: option values, the runtime's choice on mount, reload and late options.

using Options = std::vector<std::pair<std::string, std::string>>;  // value, label

struct ChoiceProps {
  ui::Signal<std::string> choice;
  ui::Signal<Options> options;
  bool accept;
  bool operator==(const ChoiceProps&) const = default;
};
ui::Element Choice(ui::Scope&, const ChoiceProps& p) {
  auto choice = p.choice;
  bool accept = p.accept;
  std::vector<ui::Element> options{ui::option({ui::value("")}, {"— Choisir —"})};
  for (const auto& [value, label] : p.options.read()) {
    options.push_back(ui::option({ui::attr("value", value)}, {label}).key(value));
  }
  return ui::div(
      {}, {ui::select({ui::value(choice.read()), ui::on_input([choice, accept](ui::Event& e) {
                         if (accept) choice.set(e.value());
                       })},
                      std::move(options)),
           ui::p({}, {choice.read()})});
}

const Options kSituations{
    {"etudiant", "Étudiant"}, {"salarie", "Salarié"}, {"retraite", "Retraité"}};

TEST(Fields, ASelectShowsTheRuntimesChoice) {
  ui::Signal<std::string> choice("salarie");
  ui::Signal<Options> options(kSituations);
  ui::TestHost host(ui::component(Choice, ChoiceProps{choice, options, true}));
  ui::TestNode select = host.select("select");
  EXPECT_EQ(select.value(), "salarie");
  EXPECT_EQ(host.select("option[value=salarie]").text(), "Salarié");
  EXPECT_EQ(host.select_all("option").size(), 4u);

  host.reload();
  EXPECT_EQ(host.select("select").value(), "salarie");

  // The person picks: the handler gets the option's value, not its label.
  EXPECT_TRUE(host.set_value(host.select("select"), "retraite"));
  EXPECT_EQ(choice.peek(), "retraite");
  EXPECT_EQ(host.select("p").text(), "retraite");

  // The runtime picks.
  choice.set("etudiant");
  host.run_until_idle();
  EXPECT_EQ(host.select("select").value(), "etudiant");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(Fields, ASelectKeepsItsChoiceWhenItsOptionsArriveLate) {
  ui::Signal<std::string> choice("salarie");
  ui::Signal<Options> options;
  ui::TestHost host(ui::component(Choice, ChoiceProps{choice, options, true}));
  EXPECT_EQ(host.select("select").value(), "");  // no such option yet: the placeholder
  options.set(kSituations);
  host.run_until_idle();
  EXPECT_EQ(host.select("select").value(), "salarie");
  // The chosen option goes away: the page falls back to the first one, the runtime's choice is
  // shown again once it is back.
  options.set({{"etudiant", "Étudiant"}});
  host.run_until_idle();
  options.set(kSituations);
  host.run_until_idle();
  EXPECT_EQ(host.select("select").value(), "salarie");
}

TEST(Fields, ASelectWhosePickIsRefusedShowsTheRuntimesChoice) {
  ui::Signal<std::string> choice("salarie");
  ui::Signal<Options> options(kSituations);
  ui::TestHost host(ui::component(Choice, ChoiceProps{choice, options, false}));
  EXPECT_TRUE(host.set_value(host.select("select"), "retraite"));
  EXPECT_EQ(host.select("select").value(), "salarie");
  EXPECT_EQ(choice.peek(), "salarie");
}

TEST(Fields, ValueIsAnAttributeOnOptionsOnly) {
  ui::TestHost host(ui::div({}, {ui::select({}, {ui::option({ui::value("a")}, {"A"}),
                                                 ui::option({ui::attr("value", "b")}, {"B"})}),
                                 ui::input({ui::attr("value", "c")})}));
  EXPECT_EQ(host.html(),
            R"(<div><select><option value="a">A</option><option value="b">B</option></select>)"
            R"(<input></input></div>)");
}

// --- A checkbox reports its checked state; a refused click is undone.

struct BoxProps {
  ui::Signal<bool> on;
  bool accept;
  std::shared_ptr<std::vector<std::string>> seen;
  bool operator==(const BoxProps&) const = default;
};
ui::Element Box(ui::Scope&, const BoxProps& p) {
  auto on = p.on;
  auto seen = p.seen;
  bool accept = p.accept;
  return ui::input({ui::type("checkbox"), ui::checked(on.read()),
                    ui::on_click([seen](ui::Event& e) { seen->push_back("click " + e.value()); }),
                    ui::on_input([on, seen, accept](ui::Event& e) {
                      seen->push_back("input " + e.value());
                      if (accept) on.set(e.value() == "true");
                    })});
}

TEST(Fields, ACheckboxReportsItsStateAndARefusedClickIsUndone) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    ui::Signal<bool> on(false);
    auto seen = std::make_shared<std::vector<std::string>>();
    ui::TestHost host(ui::component(Box, BoxProps{on, accept, seen}));
    ui::TestNode box = host.select("input");
    EXPECT_TRUE(host.click(box));
    EXPECT_EQ(*seen, (std::vector<std::string>{"click true", "input true"}));
    EXPECT_EQ(box.checked(), accept);
    EXPECT_EQ(on.peek(), accept);
    seen->clear();
    EXPECT_TRUE(host.click(box));
    EXPECT_EQ(*seen,
              (std::vector<std::string>{std::string("click ") + (accept ? "false" : "true"),
                                        std::string("input ") + (accept ? "false" : "true")}));
    EXPECT_FALSE(box.checked());
    EXPECT_FALSE(on.peek());
  }
}

}  // namespace
