// The keyed diff: exact operation lists for list changes (recorded from the patch stream), and
// the final DOM for the same changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ui/scope.h>
#include <ui/test_host.h>

namespace {

using Keys = std::vector<std::string>;

struct KeysProps {
  ui::Signal<Keys> keys;
  bool operator==(const KeysProps&) const = default;
};

// <ul> with one keyed <li> per key; ids on mount of a,b,c,d: ul 1, li 2/4/6/8, texts 3/5/7/9.
ui::Element KeyedUl(ui::Scope&, const KeysProps& props) {
  return ui::ul(
      {}, ui::each(props.keys.read(), [](const std::string& k) { return ui::li({}, {k}).key(k); }));
}

std::string joined(const std::vector<std::string>& batches) {
  std::string out;
  for (const auto& b : batches) out += b;
  return out;
}

std::string list_html(const Keys& keys) {
  std::string out = "<ul>";
  for (const auto& k : keys) out += "<li>" + k + "</li>";
  return out + "</ul>";
}

TEST(Diff, KeyedListOperations) {
  struct Case {
    const char* name;
    Keys next;
    const char* ops;
  };
  const Case cases[] = {
      {"append",
       {"a", "b", "c", "d", "e"},
       R"([["element",10,"li"],["text",11,"e"],["insert",10,11,0],["insert",1,10,0]])"},
      {"prepend",
       {"e", "a", "b", "c", "d"},
       R"([["element",10,"li"],["text",11,"e"],["insert",10,11,0],["insert",1,10,2]])"},
      {"insert in the middle",
       {"a", "b", "e", "c", "d"},
       R"([["element",10,"li"],["text",11,"e"],["insert",10,11,0],["insert",1,10,6]])"},
      {"remove in the middle", {"a", "c", "d"}, R"([["remove",4]])"},
      {"remove first and last", {"b", "c"}, R"([["remove",2],["remove",8]])"},
      {"last to front", {"d", "a", "b", "c"}, R"([["insert",1,8,2]])"},
      {"first to end", {"b", "c", "d", "a"}, R"([["insert",1,2,0]])"},
      {"swap two", {"a", "c", "b", "d"}, R"([["insert",1,6,4]])"},
      {"reverse", {"d", "c", "b", "a"}, R"([["insert",1,4,2],["insert",1,6,4],["insert",1,8,6]])"},
      {"replace one",
       {"a", "x", "c", "d"},
       R"([["remove",4],["element",10,"li"],["text",11,"x"],["insert",10,11,0],["insert",1,10,6]])"},
      {"clear", {}, R"([["remove",2],["remove",4],["remove",6],["remove",8]])"},
      {"same keys", {"a", "b", "c", "d"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Signal<Keys> keys(Keys{"a", "b", "c", "d"});
    ui::TestHost host(ui::component(KeyedUl, KeysProps{keys}));
    ASSERT_EQ(host.html(), list_html({"a", "b", "c", "d"}));
    host.clear_batches();
    keys.set(c.next);
    host.run_until_idle();
    EXPECT_EQ(joined(host.batches()), c.ops);
    EXPECT_EQ(host.html(), list_html(c.next));
    EXPECT_TRUE(host.dom_errors().empty()) << host.dom_errors().front();
  }
}

// Many random permutations, insertions and removals: the DOM always ends as the list says, and
// every operation applies cleanly.
TEST(Diff, ShuffledListsStayConsistent) {
  ui::Signal<Keys> keys(Keys{});
  ui::TestHost host(ui::component(KeyedUl, KeysProps{keys}));
  unsigned seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 1000;
  };
  for (int round = 0; round < 200; ++round) {
    Keys k;
    for (int i = 0; i < 12; ++i) {
      if (next() % 3 != 0) k.push_back(std::to_string(next() % 16));
    }
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    for (std::size_t i = k.size(); i > 1; --i) std::swap(k[i - 1], k[next() % i]);
    keys.set(k);
    host.run_until_idle();
    ASSERT_EQ(host.html(), list_html(k)) << "round " << round;
  }
  EXPECT_TRUE(host.dom_errors().empty());
}

// Components that render fragments keep their nodes together when they move.
struct PairProps {
  std::string key;
  bool operator==(const PairProps&) const = default;
};
ui::Element Pair(ui::Scope&, const PairProps& p) {
  return ui::fragment({ui::span({}, {p.key + "1"}), ui::span({}, {p.key + "2"})});
}
ui::Element PairList(ui::Scope&, const KeysProps& props) {
  return ui::div({}, {ui::p({}, {"head"}),
                      ui::fragment(ui::each(props.keys.read(),
                                            [](const std::string& k) {
                                              return ui::component(Pair, PairProps{k}).key(k);
                                            })),
                      ui::p({}, {"tail"})});
}

TEST(Diff, FragmentsMoveAsAWhole) {
  ui::Signal<Keys> keys(Keys{"a", "b", "c"});
  ui::TestHost host(ui::component(PairList, KeysProps{keys}));
  auto expect = [](const Keys& k) {
    std::string out = "<div><p>head</p>";
    for (const auto& x : k) out += "<span>" + x + "1</span><span>" + x + "2</span>";
    return out + "<p>tail</p></div>";
  };
  for (const Keys& k :
       {Keys{"c", "a", "b"}, Keys{"b", "c"}, Keys{"d", "b", "c", "a"}, Keys{}, Keys{"a"}}) {
    keys.set(k);
    host.run_until_idle();
    EXPECT_EQ(host.html(), expect(k));
  }
  EXPECT_TRUE(host.dom_errors().empty());
}

// Unkeyed children match by position; a conditional child switching between nothing and an
// element is inserted at its place.
struct FlagProps {
  ui::Signal<bool> flag;
  bool operator==(const FlagProps&) const = default;
};
ui::Element Conditional(ui::Scope&, const FlagProps& p) {
  bool on = p.flag.read();
  return ui::div(
      {}, {ui::p({}, {"first"}), on ? ui::p({}, {"middle"}) : ui::none(), ui::p({}, {"last"})});
}

TEST(Diff, ConditionalChildKeepsItsPlace) {
  ui::Signal<bool> flag(false);
  ui::TestHost host(ui::component(Conditional, FlagProps{flag}));
  EXPECT_EQ(host.html(), "<div><p>first</p><p>last</p></div>");
  host.clear_batches();
  flag.set(true);
  host.run_until_idle();
  // div 1, p 2 (text 3), p 4 (text 5); the new p goes before the last one.
  EXPECT_EQ(joined(host.batches()),
            R"([["element",6,"p"],["text",7,"middle"],["insert",6,7,0],["insert",1,6,4]])");
  flag.set(false);
  host.run_until_idle();
  EXPECT_EQ(host.html(), "<div><p>first</p><p>last</p></div>");
}

// Attributes, properties and listeners change by the smallest operations. A field with a
// runtime value always listens to input; its value goes after its children, with the number
// of the last page event seen.
struct AttrProps {
  ui::Signal<int> step;
  bool operator==(const AttrProps&) const = default;
};
ui::Element Attrs(ui::Scope&, const AttrProps& p) {
  switch (p.step.read()) {
    case 0:
      return ui::input({ui::id("f"), ui::class_name("a"), ui::value("x")});
    case 1:
      return ui::input({ui::id("f"), ui::class_name("b"), ui::value("x"), ui::on_keydown([] {})});
    default:
      return ui::input({ui::id("f"), ui::value("y"), ui::disabled(true), ui::on_keydown([] {})});
  }
}

TEST(Diff, AttributeAndPropertyOperations) {
  ui::Signal<int> step(0);
  ui::TestHost host(ui::component(Attrs, AttrProps{step}));
  EXPECT_EQ(joined(host.batches()),
            R"([["reset"],["element",1,"input"],["attr",1,"id","f"],["attr",1,"class","a"],)"
            R"(["listen",1,"input"],["prop",1,"value","x",0],["insert",0,1,0]])");
  host.clear_batches();
  step.set(1);
  host.run_until_idle();
  EXPECT_EQ(joined(host.batches()), R"([["attr",1,"class","b"],["listen",1,"keydown"]])");
  host.clear_batches();
  step.set(2);
  host.run_until_idle();
  EXPECT_EQ(joined(host.batches()),
            R"([["attr",1,"disabled",""],["rmattr",1,"class"],["unlisten",1,"input"],)"
            R"(["unlisten",1,"keydown"],["prop",1,"value","y",0]])");
}

// One changed row of a 1,000-row keyed list of components is one operation; the other rows do
// not render (equal props).
struct BigRowProps {
  std::string label;
  std::shared_ptr<int> renders;
  bool operator==(const BigRowProps&) const = default;
};
ui::Element BigRow(ui::Scope&, const BigRowProps& p) {
  ++*p.renders;
  return ui::li({ui::class_name("row")}, {ui::span({}, {p.label})});
}
struct BigListProps {
  ui::Signal<std::vector<std::string>> labels;
  std::shared_ptr<int> renders;
  bool operator==(const BigListProps&) const = default;
};
ui::Element BigList(ui::Scope&, const BigListProps& p) {
  std::vector<ui::Element> rows;
  const auto& labels = p.labels.read();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    rows.push_back(ui::component(BigRow, BigRowProps{labels[i], p.renders}).key(i));
  }
  return ui::ul({}, std::move(rows));
}

TEST(Diff, OneRowChangeInAThousandIsOneOperation) {
  std::vector<std::string> labels;
  for (int i = 0; i < 1000; ++i) labels.push_back("row " + std::to_string(i));
  ui::Signal<std::vector<std::string>> signal(labels);
  auto renders = std::make_shared<int>(0);
  ui::TestHost host(ui::component(BigList, BigListProps{signal, renders}));
  EXPECT_EQ(*renders, 1000);
  host.clear_batches();
  signal.update([](auto& l) { l[500] = "changed"; });
  host.run_until_idle();
  ASSERT_EQ(host.batches().size(), 1u);
  // ul 1; row i: li 2+3i, span 3+3i, text 4+3i → row 500's text is 1504.
  EXPECT_EQ(host.batches()[0], R"([["settext",1504,"changed"]])");
  EXPECT_EQ(*renders, 1001);
  EXPECT_EQ(host.select_all("li.row")[500].text(), "changed");
}

}  // namespace
