// The runtime's rules, checked on the test host: props equality, keyed state, effects, writes
// during render, tasks and unmount, bubbling, disabled elements, duplicate keys, literal text,
// bad event messages, controlled fields and logging.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <platform/log.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <ui/callback.h>
#include <ui/runtime.h>
#include <ui/scope.h>
#include <ui/task.h>
#include <ui/test_host.h>

namespace {

using namespace std::chrono_literals;
using Counter = std::shared_ptr<int>;

// --- Props equality: a parent re-render with equal props does not render the child.

struct LabelProps {
  std::string text;
  // Compared as a pointer by the defaulted equality, so counting a render through it does not make
  // the props differ.
  Counter renders;
  bool operator==(const LabelProps&) const = default;
};
// Counts its own renders through the shared counter and shows text/own, for example "b/1" after
// one click. Reading own during the render subscribes this component, so the click handler's write
// renders Label even though its props stay equal.
ui::Element Label(ui::Scope& cx, const LabelProps& p) {
  ++*p.renders;
  auto own = cx.use_signal(0);
  return ui::span(
      {ui::class_name("label"), ui::on_click([own] { own.update([](int& n) { ++n; }); })},
      {p.text + "/" + std::to_string(own.read())});
}

struct ParentProps {
  ui::Signal<int> tick;
  ui::Signal<std::string> text;
  Counter renders;
  bool operator==(const ParentProps&) const = default;
};
// Reads both signals while rendering, so a write to either one renders Parent again. Only the text
// and the counter pointer go on to Label, which leaves Label's props equal when just tick changed.
ui::Element Parent(ui::Scope&, const ParentProps& p) {
  return ui::div({}, {ui::p({ui::id("tick")}, {std::to_string(p.tick.read())}),
                      ui::component(Label, LabelProps{p.text.read(), p.renders})});
}

TEST(Runtime, EqualPropsSkipTheChildRender) {
  ui::Signal<int> tick(0);
  ui::Signal<std::string> text("a");
  auto renders = std::make_shared<int>(0);
  ui::TestHost host(ui::component(Parent, ParentProps{tick, text, renders}));
  // The later counts build on this one: 1 for the mount, 2 after the text changes, 3 after the
  // click.
  ASSERT_EQ(*renders, 1);

  tick.set(1);  // parent renders, child props equal
  host.run_until_idle();
  EXPECT_EQ(host.select("#tick").text(), "1");
  EXPECT_EQ(*renders, 1);

  text.set("b");  // props differ
  host.run_until_idle();
  EXPECT_EQ(*renders, 2);
  EXPECT_EQ(host.select(".label").text(), "b/0");

  host.click(host.select(".label"));  // own signal: renders with equal props
  EXPECT_EQ(*renders, 3);
  EXPECT_EQ(host.select(".label").text(), "b/1");

  text.set("b");  // every write notifies: the parent renders, equal props skip the child
  host.run_until_idle();
  EXPECT_EQ(*renders, 3);
}

// --- Keyed reorder keeps component state (the state lives in each row component).

struct ItemProps {
  std::string key;
  bool operator==(const ItemProps&) const = default;
};
// The note lives in a signal of this instance and appears in both the input and the span, so a
// test can tell whether an item kept its own state after a move.
ui::Element Item(ui::Scope& cx, const ItemProps& p) {
  auto note = cx.use_signal(std::string());
  return ui::li({ui::attr("data-key", p.key)},
                {ui::input({ui::value(note.read()),
                            ui::on_input([note](ui::Event& e) { note.set(e.value()); })}),
                 ui::span({}, {note.read()})});
}
struct ItemsProps {
  ui::Signal<std::vector<std::string>> keys;
  bool operator==(const ItemsProps&) const = default;
};
ui::Element Items(ui::Scope&, const ItemsProps& p) {
  // The key ties an Item instance to its string rather than to its position. Without it, a reorder
  // could hand one row's note to another.
  return ui::ul({}, ui::each(p.keys.read(), [](const std::string& k) {
                  return ui::component(Item, ItemProps{k}).key(k);
                }));
}

TEST(Runtime, KeyedReorderKeepsComponentState) {
  ui::Signal<std::vector<std::string>> keys(std::vector<std::string>{"a", "b", "c"});
  ui::TestHost host(ui::component(Items, ItemsProps{keys}));
  // Each row gets a different note, so state that stayed at a position instead of following its
  // key would show up as the wrong text.
  for (const char* k : {"a", "b", "c"}) {
    host.type(host.select(std::string("li[data-key=") + k + "] input"), std::string("note ") + k);
  }
  // Taken before the reorder so that its node id can be compared with the one found afterwards.
  auto input_a = host.select("li[data-key=a] input");
  keys.set({"c", "a", "b"});
  host.run_until_idle();
  auto rows = host.select_all("li");
  // Stops the test here on a wrong count, since the loop below indexes three rows.
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string k = std::vector<std::string>{"c", "a", "b"}[i];
    SCOPED_TRACE(k);
    EXPECT_EQ(rows[i].attr("data-key"), k);
    // Child 0 is the input and child 1 the span. Checking both covers the field's value on the
    // page as well as the text rendered from the signal.
    EXPECT_EQ(rows[i].children()[0].value(), "note " + k);
    EXPECT_EQ(rows[i].children()[1].text(), "note " + k);
  }
  // The same DOM node moved, it was not rebuilt.
  EXPECT_EQ(host.select("li[data-key=a] input").id(), input_a.id());
  EXPECT_TRUE(host.dom_errors().empty());
}

// --- Duplicate keys do not crash; every element is shown.

TEST(Runtime, DuplicateKeysDoNotCrash) {
  ui::Signal<std::vector<std::string>> keys(std::vector<std::string>{"a", "a", "b"});
  ui::TestHost host(ui::component(Items, ItemsProps{keys}));
  EXPECT_EQ(host.select_all("li").size(), 3u);
  // Each list is applied to the tree the previous one left, so the order matters: reorder, grow to
  // four equal keys, shrink to one, replace the key, empty the list, then fill it again with a
  // duplicate pair.
  for (const auto& next : std::vector<std::vector<std::string>>{
           {"b", "a", "a"}, {"a", "a", "a", "a"}, {"a"}, {"b", "b"}, {}, {"a", "a"}}) {
    keys.set(next);
    host.run_until_idle();
    auto rows = host.select_all("li");
    ASSERT_EQ(rows.size(), next.size());
    for (std::size_t i = 0; i < next.size(); ++i) EXPECT_EQ(rows[i].attr("data-key"), next[i]);
  }
  EXPECT_TRUE(host.dom_errors().empty());
}

// --- Effects: after the commit, again once per flush when a signal they read changed.

struct EffectProps {
  ui::Signal<int> source;
  ui::Signal<int> unrelated;
  Counter runs;
  std::shared_ptr<std::vector<int>> seen;
  bool operator==(const EffectProps&) const = default;
};
// The render reads only unrelated, and the effect reads only source. This keeps the two
// subscriptions apart, so the run counter shows which signal caused a run.
ui::Element WithEffect(ui::Scope& cx, const EffectProps& p) {
  auto source = p.source;
  auto runs = p.runs;
  auto seen = p.seen;
  // The signal handles and shared pointers are captured by value, because the effect runs after
  // the render has returned and its locals are gone.
  cx.use_effect([source, runs, seen] {
    ++*runs;
    seen->push_back(source.read());
  });
  auto unrelated = p.unrelated;
  return ui::button({ui::on_click([source] {
                      // Three writes in one handler: 1, then 2, then 2 + 1 = 3. An effect that ran
                      // for each write would also record 1 and 2.
                      source.set(1);
                      source.set(2);
                      source.update([](int& n) { n += 1; });
                    })},
                    {std::to_string(unrelated.read())});
}

TEST(Runtime, EffectRunsOncePerFlush) {
  ui::Signal<int> source(0);
  ui::Signal<int> unrelated(0);
  auto runs = std::make_shared<int>(0);
  auto seen = std::make_shared<std::vector<int>>();
  ui::TestHost host(ui::component(WithEffect, EffectProps{source, unrelated, runs, seen}));
  EXPECT_EQ(*runs, 1);  // after the first commit

  host.click(host.select("button"));  // three writes in one handler: one run
  EXPECT_EQ(*runs, 2);
  // 0 comes from the run after mount and 3 from the single run after the click; the intermediate
  // values are never seen.
  EXPECT_EQ(*seen, (std::vector<int>{0, 3}));

  unrelated.set(5);  // the component renders, the effect did not read it
  host.run_until_idle();
  // Still 2: rendering the component again does not by itself run the effect again.
  EXPECT_EQ(*runs, 2);

  // The click left source at 3 already, so this write changes nothing and the extra run comes from
  // the notification alone.
  source.set(3);  // an equal value still notifies
  host.run_until_idle();
  EXPECT_EQ(*runs, 3);
}

// An effect that writes what it reads runs again until it stops writing.
ui::Element SelfSettling(ui::Scope& cx) {
  // Starts empty, so the first effect run writes 2. That write triggers a second run, which finds
  // a value and writes nothing, and the loop ends there. The render shows "none" before the write
  // and "2" after it.
  auto index = cx.use_signal(std::optional<int>());
  cx.use_effect([index] {
    if (!index.read()) index.set(2);
  });
  return ui::p({}, {index.read() ? std::to_string(*index.read()) : "none"});
}

TEST(Runtime, EffectWritingItsOwnSignalSettles) {
  ui::TestHost host(ui::component(SelfSettling));
  // No call to run_until_idle is needed: constructing the host has already carried the effect's
  // write through to the page.
  EXPECT_EQ(host.html(), "<p>2</p>");
}

// --- Writes during render converge; a render that never settles is stopped.

struct ConvergeProps {
  ui::Signal<int> value;
  bool endless;
  bool operator==(const ConvergeProps&) const = default;
};
// Writes the signal it has just read, which asks for another render. With endless false and a
// start of 0, it renders v = 0, 1, 2, 3, 4 and 5; the render at 5 writes nothing, so the updates
// settle. With endless true each render writes again.
ui::Element Converge(ui::Scope&, const ConvergeProps& p) {
  int v = p.value.read();
  if (p.endless) {
    p.value.set(v + 1);
  } else if (v < 5) {
    p.value.set(v + 1);
  }
  return ui::p({}, {std::to_string(v)});
}

TEST(Runtime, WriteDuringRenderConverges) {
  ui::Signal<int> value(0);
  ui::TestHost host(ui::component(Converge, ConvergeProps{value, false}));
  EXPECT_EQ(host.html(), "<p>5</p>");
  // Starts the climb again from an update rather than from the mount: 1 rises to 5 by the same
  // steps.
  value.set(1);
  host.run_until_idle();
  EXPECT_EQ(host.html(), "<p>5</p>");
}

TEST(Runtime, EndlessRenderLoopIsStopped) {
  platform::log::init("ui=error");
  platform::log::Capture capture;
  ui::Signal<int> value(0);
  ui::TestHost host(ui::component(Converge, ConvergeProps{value, true}));
  EXPECT_TRUE(capture.contains("updates did not settle after 100 rounds; the rest is dropped"));
  // The rounds that did run still leave something on the page; stopping the loop does not blank
  // it.
  EXPECT_FALSE(host.html().empty());
}

// --- Tasks: owned by the scope, cancelled on unmount, never resumed afterwards.

struct TaskProps {
  ui::Signal<int> out;
  bool swallow_cancel;  // the task catches its own cancellation and writes anyway
  bool operator==(const TaskProps&) const = default;
};
// Starts one task per mounted instance: the spawn sits in a use_hook initialiser, which later
// renders do not repeat. The 0 it returns is just a value for the hook to hold.
ui::Element Sleeper(ui::Scope& cx, const TaskProps& p) {
  auto out = p.out;
  bool swallow = p.swallow_cancel;
  cx.use_hook([&] {
    cx.spawn([out, swallow]() -> boost::asio::awaitable<void> {
      // In this branch the catch lets the coroutine go on to the write below after a cancelled
      // sleep, so the test can check that the write has no effect even then. In the other branch
      // the exception ends the coroutine at the sleep.
      if (swallow) {
        try {
          co_await ui::sleep(1s);
        } catch (const boost::system::system_error&) {
        }
      } else {
        co_await ui::sleep(1s);
      }
      // Uses peek, which gives the value without subscribing anything to it.
      out.set(out.peek() + 1);
    });
    return 0;
  });
  return ui::p({}, {"sleeping"});
}
struct HolderProps {
  ui::Signal<bool> shown;
  ui::Signal<int> out;
  bool swallow_cancel;
  bool operator==(const HolderProps&) const = default;
};
// Setting shown to false replaces Sleeper with nothing, which unmounts it and ends its scope. The
// span stays in place and shows out, so a write that came too late would be visible there.
ui::Element Holder(ui::Scope&, const HolderProps& p) {
  return ui::div(
      {}, {p.shown.read() ? ui::component(Sleeper, TaskProps{p.out, p.swallow_cancel}) : ui::none(),
           ui::span({}, {std::to_string(p.out.read())})});
}

TEST(Runtime, TaskWritesAfterItsSleep) {
  ui::Signal<bool> shown(true);
  ui::Signal<int> out(0);
  ui::TestHost host(ui::component(Holder, HolderProps{shown, out, false}));
  // Stops one millisecond short of the one-second sleep; the next advance completes exactly 1000
  // ms.
  host.advance(999ms);
  EXPECT_EQ(out.peek(), 0);
  host.advance(1ms);
  EXPECT_EQ(out.peek(), 1);
  EXPECT_EQ(host.select("span").text(), "1");
}

TEST(Runtime, UnmountCancelsTaskAndDropsItsWrite) {
  for (bool swallow : {false, true}) {
    SCOPED_TRACE(swallow ? "task catches the cancellation" : "plain task");
    ui::Signal<bool> shown(true);
    ui::Signal<int> out(0);
    ui::TestHost host(ui::component(Holder, HolderProps{shown, out, swallow}));
    // Halfway through the sleep, so the task is waiting when its component leaves. The later
    // advance of 2 s goes well past the moment it would have written.
    host.advance(500ms);
    shown.set(false);
    host.run_until_idle();
    // A lookup that finds nothing tests as false, which confirms that Sleeper is gone before the
    // clock moves on.
    EXPECT_FALSE(host.select("p"));
    host.advance(2s);
    EXPECT_EQ(out.peek(), 0);
    EXPECT_EQ(host.select("span").text(), "0");
  }
}

// A task waiting on real I/O (here a timer an hour away) has that wait aborted on unmount:
// its frame is released at once, not when the I/O would have completed.
struct FrameWatch {
  Counter released;
  // Held as a local of the coroutine, so this runs when the coroutine frame is destroyed and
  // counts that release.
  ~FrameWatch() { ++*released; }
};
struct IoWaiterProps {
  Counter released;
  bool operator==(const IoWaiterProps&) const = default;
};
ui::Element IoWaiter(ui::Scope& cx, const IoWaiterProps& p) {
  auto released = p.released;
  cx.use_hook([&] {
    cx.spawn([released]() -> boost::asio::awaitable<void> {
      FrameWatch watch{released};
      // A plain asio timer on the task's own executor instead of ui::sleep, so the wait being
      // aborted is one the ui layer did not provide.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
      co_await timer.async_wait(boost::asio::use_awaitable);
    });
    return 0;
  });
  return ui::p({}, {"waiting"});
}
struct IoHolderProps {
  ui::Signal<bool> shown;
  Counter released;
  bool operator==(const IoHolderProps&) const = default;
};
ui::Element IoHolder(ui::Scope&, const IoHolderProps& p) {
  return p.shown.read() ? ui::component(IoWaiter, IoWaiterProps{p.released}) : ui::none();
}

TEST(Runtime, UnmountAbortsTheTaskPendingIo) {
  ui::Signal<bool> shown(true);
  auto released = std::make_shared<int>(0);
  ui::TestHost host(ui::component(IoHolder, IoHolderProps{shown, released}));
  // Runs the pending work before the unmount, so that the task can get as far as its wait.
  host.run_until_idle();
  ASSERT_EQ(*released, 0);
  shown.set(false);
  host.run_until_idle();
  // Exactly one release, reached without advancing the clock, so the hour-long wait cannot have
  // run out.
  EXPECT_EQ(*released, 1);
}

struct SpawnerProps {
  ui::Signal<int> out;
  std::shared_ptr<ui::Spawner> kept;  // lets the test spawn after the component left
  bool operator==(const SpawnerProps&) const = default;
};
// Hands out its scope's spawner in two ways: a copy in the click handler, used while the component
// is mounted, and a copy through kept, which the test can still use after the scope has ended.
ui::Element SpawnOnClick(ui::Scope& cx, const SpawnerProps& p) {
  auto spawner = cx.spawner();
  *p.kept = spawner;
  auto out = p.out;
  return ui::button({ui::on_click([spawner, out] {
                      spawner.spawn([out]() -> boost::asio::awaitable<void> {
                        co_await ui::sleep(10ms);
                        out.set(out.peek() + 1);
                      });
                    })},
                    {"go"});
}
struct SpawnHolderProps {
  ui::Signal<bool> shown;
  // Compared along with the other members by the defaulted equality, and passed on unchanged as
  // the child's props.
  SpawnerProps inner;
  bool operator==(const SpawnHolderProps&) const = default;
};
ui::Element SpawnHolder(ui::Scope&, const SpawnHolderProps& p) {
  return p.shown.read() ? ui::component(SpawnOnClick, p.inner) : ui::none();
}

// A task spawned by a render that runs on the UI thread (as in the real hosts) starts after the
// render: its reads do not subscribe the component.
struct ReaderProps {
  ui::Signal<int> watched;
  Counter renders;
  bool operator==(const ReaderProps&) const = default;
};
// Never reads watched in the render itself, only in the task. Any render after the first one would
// therefore mean that the task's read had been counted as the component's.
ui::Element Reader(ui::Scope& cx, const ReaderProps& p) {
  ++*p.renders;
  auto watched = p.watched;
  cx.use_hook([&] {
    cx.spawn([watched]() -> boost::asio::awaitable<void> {
      (void)watched.read();
      // Keeps the task alive beyond the end of the test, so it does not finish before watched is
      // written.
      co_await ui::sleep(1h);
    });
    return 0;
  });
  return ui::p({}, {"reader"});
}
struct ReaderHolderProps {
  ui::Signal<bool> shown;
  ui::Signal<int> watched;
  Counter renders;
  bool operator==(const ReaderHolderProps&) const = default;
};
// Passes watched on without reading it, so a write to that signal cannot render Reader by way of
// its parent.
ui::Element ReaderHolder(ui::Scope&, const ReaderHolderProps& p) {
  return p.shown.read() ? ui::component(Reader, ReaderProps{p.watched, p.renders}) : ui::none();
}

// Drives a runtime on a real io_context instead of TestHost, so the render and the task share the
// thread that runs the context.
TEST(Runtime, ReadsInATaskSpawnedByARenderDoNotSubscribe) {
  boost::asio::io_context io;
  ui::Signal<bool> shown(false);
  ui::Signal<int> watched(0);
  auto renders = std::make_shared<int>(0);
  auto runtime =
      ui::make_runtime(io, ui::component(ReaderHolder, ReaderHolderProps{shown, watched, renders}));
  // The test looks at the render count and not at the page, so the batches are dropped.
  runtime->attach([](std::string) {});
  // The component is mounted from work posted to the context, not by make_runtime. The render that
  // spawns the task therefore happens inside run_for, on the UI thread.
  boost::asio::post(io, [&] { shown.set(true); });
  io.run_for(50ms);
  ASSERT_EQ(*renders, 1);
  boost::asio::post(io, [&] { watched.set(1); });
  io.run_for(50ms);
  // If the task's read had subscribed Reader, writing watched would have brought this to 2.
  EXPECT_EQ(*renders, 1);
  // The task is still in its one-hour sleep at this point, so the runtime is torn down with a task
  // pending.
  runtime.reset();
}

TEST(Runtime, SpawnerWorksFromHandlersUntilItsScopeLeaves) {
  ui::Signal<bool> shown(true);
  ui::Signal<int> out(0);
  // Starts as an empty spawner; the first render of SpawnOnClick fills it.
  auto kept = std::make_shared<ui::Spawner>();
  ui::TestHost host(ui::component(SpawnHolder, SpawnHolderProps{shown, SpawnerProps{out, kept}}));
  host.click(host.select("button"));
  host.advance(10ms);
  EXPECT_EQ(out.peek(), 1);

  host.click(host.select("button"));  // pending when the component leaves
  shown.set(false);
  host.run_until_idle();
  kept->spawn([out]() -> boost::asio::awaitable<void> {  // after it left: never runs
    out.set(100);
    co_return;
  });
  host.advance(1s);
  // The first click's task accounts for the 1. The task pending at the unmount would have made it
  // 2, and the one spawned afterwards 100.
  EXPECT_EQ(out.peek(), 1);
}

// --- A throwing handler or render is logged and contained.

struct ThrowProps {
  ui::Signal<int> mode;
  bool operator==(const ThrowProps&) const = default;
};
// Fails at a different point for each mode: 1 throws inside the second hook's initialiser, 2
// throws between the two hooks, and 0 renders normally. The clicks signal is created before either
// failure, so its value can show whether state survived.
ui::Element Thrower(ui::Scope& cx, const ThrowProps& p) {
  auto clicks = cx.use_signal(0);
  // Leaves the render after one hook of two. The runtime treats this as a failed render, not as
  // the fatal error for calling fewer hooks.
  if (p.mode.read() == 2) throw std::runtime_error("render broke");
  // An initialiser that throws on the first render leaves the hooks consistent.
  cx.use_hook([&] {
    // The read above has already subscribed the component to mode, so peek is enough here.
    if (p.mode.peek() == 1) throw std::runtime_error("init broke");
    return 0;
  });
  return ui::div(
      {},
      {ui::button({ui::id("bad"), ui::on_click([] { throw 42; })}, {"bad"}),
       ui::button({ui::id("good"), ui::on_click([clicks] { clicks.update([](int& n) { ++n; }); })},
                  {std::to_string(clicks.read())})});
}

TEST(Runtime, FailuresInHandlersAndRendersAreContained) {
  platform::log::init("ui=error");
  platform::log::Capture capture;
  ui::Signal<int> mode(1);
  // Begins with the failing initialiser, so the component's very first render is the one that
  // breaks.
  ui::TestHost host(ui::component(Thrower, ThrowProps{mode}));
  EXPECT_TRUE(capture.contains("component render failed: init broke"));
  EXPECT_EQ(host.html(), "");
  mode.set(0);
  host.run_until_idle();
  // True means the click was sent to a listener; the exception in the handler does not change
  // that. The handler throws an int, which carries no message, hence "unknown exception" in the
  // log.
  EXPECT_TRUE(host.click(host.select("#bad")));
  EXPECT_TRUE(capture.contains("event handler failed: unknown exception"));
  // A click after the failed handler must still be handled and rendered.
  EXPECT_TRUE(host.click(host.select("#good")));
  EXPECT_EQ(host.select("#good").text(), "1");

  mode.set(2);  // the render throws: the component shows nothing
  host.run_until_idle();
  EXPECT_TRUE(capture.contains("component render failed: render broke"));
  EXPECT_EQ(host.html(), "");
  mode.set(0);  // and comes back with its state
  host.run_until_idle();
  // The 1 was counted before the failed render, so the clicks signal outlived the time when
  // nothing was shown.
  EXPECT_EQ(host.select("#good").text(), "1");
  EXPECT_TRUE(host.dom_errors().empty());
}

// --- Context: nearest provider wins; a missing context is fatal.

struct Theme {
  std::string name;
};
// Finds its context by type alone, so the same component shows a different name depending on where
// it is placed.
ui::Element ThemeReader(ui::Scope& cx) { return ui::span({}, {cx.use_context<Theme>().name}); }
ui::Element InnerProvider(ui::Scope& cx) {
  cx.provide_context(Theme{"inner"});
  return ui::component(ThemeReader);
}
// Places one reader directly below itself and another below InnerProvider. The first sees "outer";
// for the second, the inner value hides the outer one.
ui::Element OuterProvider(ui::Scope& cx) {
  cx.provide_context(Theme{"outer"});
  return ui::div({}, {ui::component(ThemeReader), ui::component(InnerProvider)});
}

TEST(Runtime, ContextComesFromTheNearestProvider) {
  ui::TestHost host(ui::component(OuterProvider));
  EXPECT_EQ(host.html(), "<div><span>outer</span><span>inner</span></div>");
}

TEST(RuntimeDeathTest, MissingContextIsFatal) {
  // In this style the death test's child process runs the test binary afresh instead of continuing
  // from a fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, and the expected text is matched against what that
  // process writes to stderr.
  EXPECT_DEATH({ ui::TestHost host(ui::component(ThemeReader)); },
               "ui: programming error: use_context: no context of the asked type above this "
               "component");
}

// Plan 0 at the first render, then another plan.
struct HookPlanProps {
  ui::Signal<int> plan;
  bool operator==(const HookPlanProps&) const = default;
};
// The first render, with plan 0, fixes the expected sequence as a single int signal. Each other
// plan breaks it in one way: a different type in the first place, a second hook, or no hook.
ui::Element HookPlan(ui::Scope& cx, const HookPlanProps& p) {
  switch (p.plan.read()) {
    case 1:  // a hook of another type first
      // A string signal where the first render had an int one, so the mismatch is found at the
      // first hook, before the extra one below matters.
      cx.use_signal(std::string("x"));
      cx.use_signal(0);
      break;
    case 2:  // one hook more
      cx.use_signal(0);
      cx.use_signal(0);
      break;
    case 3:  // one hook fewer
      break;
    default:
      cx.use_signal(0);
  }
  return ui::none();
}

TEST(RuntimeDeathTest, HooksOutOfOrderAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int plan;
    const char* fatal;
  };
  for (const Case& c : {
           Case{1, "hooks were called in a different order than at the first render"},
           Case{2, "a hook was called that the first render did not call"},
           Case{3, "a render called fewer hooks than the first render"},
       }) {
    SCOPED_TRACE(c.fatal);
    // The host and the signal are created inside the statement because it runs in the child
    // process. The first render there uses plan 0, and the write then causes the render that must
    // be fatal.
    EXPECT_DEATH(
        {
          ui::Signal<int> plan(0);
          ui::TestHost host(ui::component(HookPlan, HookPlanProps{plan}));
          plan.set(c.plan);
          host.run_until_idle();
        },
        std::string("ui: programming error: ") + c.fatal);
  }
}

// --- Events: bubbling, stop_propagation, disabled, mouseenter.

struct ClickLog {
  std::shared_ptr<std::vector<std::string>> log;
  ui::Signal<bool> disabled;
  bool operator==(const ClickLog&) const = default;
};
// Nests the targets in middle, which is itself inside outer, and both listen for clicks. The order
// of the log entries therefore shows the path an event took and where it ended.
ui::Element Bubbles(ui::Scope&, const ClickLog& p) {
  auto log = p.log;
  // Makes a handler without arguments that appends the given name. It copies the shared pointer
  // and the string, so it stays valid after this render returns.
  auto note = [log](std::string what) { return [log, what] { log->push_back(what); }; };
  return ui::div(
      {ui::id("outer"), ui::on_click(note("outer")), ui::on_mouseenter(note("outer-enter"))},
      {ui::div(
          {ui::id("middle"), ui::on_click(note("middle"))},
          {ui::span({ui::id("plain")}, {"plain"}),
           ui::button({ui::id("stopper"), ui::on_click([log](ui::Event& e) {
                         log->push_back("stopper");
                         e.stop_propagation();
                       })},
                      {"stop"}),
           ui::button({ui::id("off"), ui::disabled(p.disabled.read()), ui::on_click(note("off"))},
                      {ui::span({ui::id("off-label")}, {"off"})}),
           ui::span({ui::id("enter"), ui::on_mouseenter(note("enter"))}, {"enter"})})});
}

TEST(Runtime, EventsBubbleUntilStopped) {
  auto log = std::make_shared<std::vector<std::string>>();
  ui::Signal<bool> disabled(true);
  ui::TestHost host(ui::component(Bubbles, ClickLog{log, disabled}));
  struct Case {
    const char* action;
    const char* target;
    // Whether the page sent the event at all, kept apart from the handlers that ran.
    bool sent;
    // The handlers in the order they must run, from the innermost element outwards.
    std::vector<std::string> handlers;
  };
  const Case cases[] = {
      {"click", "#plain", true, {"middle", "outer"}},
      {"click", "#stopper", true, {"stopper"}},
      {"click", "#off", false, {}},
      {"click", "#off-label", false, {}},
      {"hover", "#enter", true, {"enter"}},  // mouseenter does not bubble
      {"hover", "#plain", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.target);
    log->clear();
    ui::TestNode node = host.select(c.target);
    ASSERT_TRUE(node);
    // For #off and #off-label nothing is sent, even though middle and outer listen for clicks: a
    // disabled button stops the click for its children and its ancestors too.
    bool sent = std::string(c.action) == "click" ? host.click(node) : host.hover(node);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(*log, c.handlers);
  }
  // A disabled button has no listener on the page, and a message naming it is dropped anyway.
  EXPECT_FALSE(host.select("#off").listens("click"));
  log->clear();
  // Delivered by hand, since the host sends nothing for a disabled button. This checks the
  // runtime's own refusal separately from the page's.
  host.deliver(R"({"node":)" + std::to_string(host.select("#off").id()) + R"(,"type":"click"})");
  EXPECT_TRUE(log->empty());

  disabled.set(false);
  host.run_until_idle();
  EXPECT_FALSE(host.select("#off").attr("disabled"));
  // The label has no handler of its own, so the click reaches the button first and then goes on
  // through middle and outer.
  EXPECT_TRUE(host.click(host.select("#off-label")));
  EXPECT_EQ(*log, (std::vector<std::string>{"off", "middle", "outer"}));
}

// --- Outside text is text.

TEST(Runtime, MarkupInTextIsShownLiterally) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  ui::TestHost host(ui::p({ui::title(evil)}, {evil}));
  EXPECT_EQ(host.select("p").text(), evil);
  // Checks that no element came out of the string, besides the text being equal.
  EXPECT_EQ(host.select_all("img").size(), 0u);
  EXPECT_EQ(
      host.html(),
      R"(<p title="&lt;img src=x onerror=alert(1)&gt;">&lt;img src=x onerror=alert(1)&gt;</p>)");
  // On the wire it is a "text" operation, the only way the page creates text.
  EXPECT_NE(host.batches()[0].find(R"(["text",2,"<img src=x onerror=alert(1)>"])"),
            std::string::npos);
}

TEST(Runtime, RefusedAttributesAndTagsAreLeftOut) {
  struct Case {
    const char* name;
    ui::Element element;
    // What must remain: a refused attribute disappears while its element and text stay, but a
    // refused tag takes its children with it, as with the script's text.
    const char* html;
  };
  const Case cases[] = {
      {"onclick attribute", ui::div({ui::attr("onclick", "alert(1)")}, {"x"}), "<div>x</div>"},
      {"href", ui::div({ui::attr("href", "javascript:alert(1)")}, {}), "<div></div>"},
      {"src", ui::div({ui::attr("src", "x")}, {}), "<div></div>"},
      {"value as attribute", ui::input({ui::attr("value", "x")}), "<input></input>"},
      {"upper-case data name", ui::div({ui::attr("data-X", "1")}, {}), "<div></div>"},
      {"data name", ui::div({ui::attr("data-row-id", "1")}, {}), R"(<div data-row-id="1"></div>)"},
      {"script tag", ui::element("script", {}, {"alert(1)"}), ""},
      {"iframe tag", ui::element("iframe"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so the HTML holds nothing but that one element.
    ui::TestHost host(c.element);
    EXPECT_EQ(host.html(), c.html);
  }
}

// --- Bad event messages are dropped without effect.

ui::Element ClickCounter(ui::Scope& cx) {
  auto n = cx.use_signal(0);
  auto shown = cx.use_signal(true);
  return ui::div(
      {},
      {ui::button({ui::id("count"), ui::on_click([n] { n.update([](int& v) { ++v; }); })},
                  {std::to_string(n.read())}),
       shown.read()
           ? ui::button({ui::id("vanish"), ui::on_click([shown] { shown.set(false); })}, {"vanish"})
           : ui::none()});
}

TEST(Runtime, BadEventMessagesAreDropped) {
  ui::TestHost host(ui::component(ClickCounter));
  const std::string count = std::to_string(host.select("#count").id());
  // Read while the button still exists; after the click there is no node to ask.
  const std::uint64_t vanish = host.select("#vanish").id();
  host.click(host.select("#vanish"));  // its id is now stale
  ASSERT_FALSE(host.select("#vanish"));
  const std::string stale = std::to_string(vanish);

  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"node":)" + count,             // truncated
      R"({"type":"click"})",             // no node
      R"({"node":"1","type":"click"})",  // node as text
      R"({"node":-1,"type":"click"})",
      R"({"node":0,"type":"click"})",  // the mount point
      R"({"node":1.5,"type":"click"})",
      R"({"node":)" + count + R"(})",                             // no type
      R"({"node":)" + count + R"(,"type":"dblclick"})",           // unknown type
      R"({"node":)" + count + R"(,"type":"input","value":"x"})",  // no input handler
      R"({"node":)" + count + R"(,"type":"click","value":7})",    // value not text
      R"({"node":)" + count + R"(,"type":"click","key":null})",
      R"({"node":)" + count + R"(,"type":"click","seq":0})",
      R"({"node":)" + count + R"(,"type":"click","seq":"1"})",
      R"({"node":)" + count + R"(,"type":"click","checked":"true"})",
      R"({"node":99999,"type":"click"})",                                    // unknown node
      R"({"node":)" + stale + R"(,"type":"click"})",                         // stale node
      "{\"node\":" + count + ",\"type\":\"click\",\"value\":\"\xff\xfe\"}",  // invalid UTF-8
  };
  for (const std::string& message : cases) {
    SCOPED_TRACE(message);
    host.deliver(message);
    // Checked after each message, so a failure points to the one message that got through.
    EXPECT_EQ(host.select("#count").text(), "0");
  }
  // The same button accepts a well-formed message, without value or seq, so the zeros above came
  // from the messages being dropped and not from a button that never counts.
  host.deliver(R"({"node":)" + count + R"(,"type":"click"})");
  EXPECT_EQ(host.select("#count").text(), "1");
}

// --- Controlled fields: typing is never reverted, the runtime's own value wins.

struct FieldProps {
  ui::Signal<std::string> text;
  bool upper;
  bool operator==(const FieldProps&) const = default;
};
// With upper set, the handler stores something other than what was typed, so the runtime has a
// value of its own to send back. Without it, the stored text equals the field and no correction is
// due.
ui::Element Field(ui::Scope&, const FieldProps& p) {
  auto text = p.text;
  bool upper = p.upper;
  return ui::div({}, {ui::input({ui::value(text.read()), ui::on_input([text, upper](ui::Event& e) {
                                   std::string v = e.value();
                                   if (upper) {
                                     for (char& c : v) c = static_cast<char>(std::toupper(c));
                                   }
                                   text.set(v);
                                 })}),
                      ui::button({ui::on_click([text] { text.set(""); })}, {"clear"}),
                      ui::p({}, {text.read()})});
}

TEST(Runtime, FastTypingIsNeverReverted) {
  ui::Signal<std::string> text("");
  ui::TestHost host(ui::component(Field, FieldProps{text, false}));
  ui::TestNode input = host.select("input");
  // Drops the batches of the mount, so the search below covers just those caused by typing.
  host.clear_batches();
  // The whole text is typed before the runtime answers the first key, so its early answers are
  // already out of date when they reach the page.
  host.type_burst(input, "hello world");
  EXPECT_EQ(input.value(), "hello world");
  EXPECT_EQ(text.peek(), "hello world");
  EXPECT_EQ(host.select("p").text(), "hello world");
  for (const auto& batch : host.batches())
    EXPECT_EQ(batch.find("\"prop\""), std::string::npos) << batch;

  // The same signal now changes without any typing, so the new value has to be sent to the field.
  host.click(host.select("button"));  // the runtime's own value reaches the field
  EXPECT_EQ(input.value(), "");
}

TEST(Runtime, RuntimeChangedValueReachesTheField) {
  ui::Signal<std::string> text("");
  ui::TestHost host(ui::component(Field, FieldProps{text, true}));
  ui::TestNode input = host.select("input");
  // Typed key by key, so each correction lands before the next key: "a" becomes "A", the next
  // input "Ab" becomes "AB", and "ABc" becomes "ABC".
  host.type(input, "abc");
  EXPECT_EQ(input.value(), "ABC");
  EXPECT_EQ(text.peek(), "ABC");
}

// --- Autofocus: the focus moves to an element when it first appears, once.

struct QuestionProps {
  ui::Signal<bool> asked;
  // Its value is never shown; writing it is a way to render the component again with the same
  // elements.
  ui::Signal<int> renders;
  bool operator==(const QuestionProps&) const = default;
};

ui::Element Question(ui::Scope&, const QuestionProps& props) {
  // The result is unused, but the read subscribes the component. Without it, writing renders would
  // cause no render.
  props.renders.read();
  if (!props.asked.read()) {
    // The handler copies the signal handle out of props, because the closure outlives this call
    // and its reference.
    return ui::button({ui::id("ask"), ui::on_click([a = props.asked] { a.set(true); })}, {"Ask"});
  }
  return ui::div(
      {}, {ui::p({}, {"Sure?"}), ui::button({ui::id("no"), ui::autofocus(),
                                             ui::on_click([a = props.asked] { a.set(false); })},
                                            {"No"})});
}

TEST(Runtime, AutofocusMovesTheFocusWhenTheElementAppears) {
  ui::Signal<bool> asked(false);
  ui::Signal<int> renders(0);
  ui::TestHost host(ui::component(Question, QuestionProps{asked, renders}));
  EXPECT_FALSE(host.focused());
  host.clear_batches();
  ASSERT_TRUE(host.click(host.select("#ask")));
  ASSERT_TRUE(host.focused());
  EXPECT_EQ(host.focused().attr("id"), "no");
  // After the element is on the page, in the same batch.
  ASSERT_EQ(host.batches().size(), 1u);
  const std::string& batch = host.batches()[0];
  const std::string focus = "[\"focus\"," + std::to_string(host.focused().id()) + "]";
  ASSERT_NE(batch.find(focus), std::string::npos) << batch;
  // Compares positions in the batch text: the focus operation must come after the last insert,
  // since an element can take the focus only once it is in the document.
  EXPECT_GT(batch.find(focus), batch.rfind("[\"insert\","));

  // A later render of the same element does not move the focus again, nor does a reload.
  host.clear_batches();
  // Causes a render in which the "no" button stays the same element.
  renders.set(1);
  host.run_until_idle();
  host.reload();
  for (const std::string& b : host.batches())
    EXPECT_EQ(b.find("\"focus\""), std::string::npos) << b;

  // It goes with the element; a new one takes the focus again.
  ASSERT_TRUE(host.click(host.select("#no")));
  // The focused button was removed with its div, and the focus does not pass to the ask button
  // that replaces it, as that one has no autofocus.
  EXPECT_FALSE(host.focused());
  ASSERT_TRUE(host.click(host.select("#ask")));
  EXPECT_EQ(host.focused().attr("id"), "no");
  EXPECT_TRUE(host.dom_errors().empty());
}

// The screen a page opens on: made before any page was attached, its autofocus element takes
// the focus on the first page, and only there.
TEST(Runtime, AutofocusOfTheFirstScreenReachesTheFirstPage) {
  // Starts with the question already asked, so the autofocus element belongs to the first render
  // and not to a later update.
  ui::Signal<bool> asked(true);
  ui::Signal<int> renders(0);
  ui::TestHost host(ui::component(Question, QuestionProps{asked, renders}));
  ASSERT_TRUE(host.focused());
  EXPECT_EQ(host.focused().attr("id"), "no");
  host.clear_batches();
  host.reload();
  for (const std::string& b : host.batches())
    EXPECT_EQ(b.find("\"focus\""), std::string::npos) << b;
  EXPECT_TRUE(host.dom_errors().empty());
}

// --- Reload re-sends the whole tree, state kept.

TEST(Runtime, ReloadResendsTheTree) {
  ui::TestHost host(ui::component(ClickCounter));
  // Brings the count to 1 before the reload, so that kept state can be told from a component that
  // started over at 0.
  host.click(host.select("#count"));
  const std::string before = host.html();
  host.clear_batches();
  host.reload();
  ASSERT_EQ(host.batches().size(), 1u);
  // rfind with position 0 matches only at the start of the string, so this checks that the batch
  // begins with the reset.
  EXPECT_EQ(host.batches()[0].rfind(R"([["reset"],)", 0), 0u);
  EXPECT_EQ(host.html(), before);
  // The click works on the new page and moves the count from 1 to 2, so both the listeners and the
  // state came through.
  EXPECT_TRUE(host.click(host.select("#count")));
  EXPECT_EQ(host.select("#count").text(), "2");
  EXPECT_TRUE(host.dom_errors().empty());
}

// --- The layer never logs event values or patch contents.

TEST(Runtime, LogsCarryNoEventValues) {
  // Trace is the most detailed level, so messages that are normally filtered out are checked as
  // well.
  platform::log::init("ui=trace");
  platform::log::Capture capture;
  {
    // The host lives in an inner block, so what it logs while being destroyed is captured before
    // the lines are examined.
    ui::Signal<std::string> text("");
    ui::TestHost host(ui::component(Field, FieldProps{text, false}));
    host.type(host.select("input"), "s3cr3t");
    // The typed text also arrives in messages that are refused, one for an unknown node and one
    // with the text as the node itself, because logging a refusal could leak it as easily as
    // handling an input.
    host.deliver(R"({"node":424242,"type":"input","value":"s3cr3t"})");
    host.deliver(R"({"node":"s3cr3t","type":"input","value":"s3cr3t"})");
  }
  // Without at least one line, the loop below would pass without checking anything.
  EXPECT_FALSE(capture.lines().empty());
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.target, "ui");
    EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
  }
}

}  // namespace

namespace {

// --- Callbacks in props: made once, they keep the props equal.

struct OverlayProps {
  // Equality of callbacks goes by identity, so two made from the same code in different renders
  // differ and make the props differ.
  ui::Callback<void(int)> on_action;
  Counter renders;
  bool operator==(const OverlayProps&) const = default;
};
// Counts its renders, which shows whether the callback it was given compared equal to the previous
// one.
ui::Element Overlay(ui::Scope&, const OverlayProps& p) {
  ++*p.renders;
  auto on_action = p.on_action;
  return ui::button({ui::on_click([on_action] { on_action(3); })}, {"act"});
}
struct OwnerProps {
  Counter renders;
  bool stable;
  bool operator==(const OwnerProps&) const = default;
};
// Shows total in its own render, so each action renders Owner and builds Overlay's props again.
// Whether Overlay renders too depends on which callback those props carry.
ui::Element Owner(ui::Scope& cx, const OwnerProps& p) {
  auto total = cx.use_signal(0);
  // Called whether or not stable is set, so the hook sequence is the same in both modes. The
  // callback captures the signal handle rather than a value, and so still adds to the current
  // total when called many renders later.
  auto made_once = cx.use_hook(
      [&] { return ui::Callback<void(int)>([total](int n) { total.set(total.peek() + n); }); });
  auto on_action = p.stable
                       ? made_once
                       : ui::Callback<void(int)>([total](int n) { total.set(total.peek() + n); });
  return ui::div({}, {ui::p({}, {std::to_string(total.read())}),
                      ui::component(Overlay, OverlayProps{on_action, p.renders})});
}

TEST(Runtime, CallbacksInPropsCompareByIdentity) {
  for (bool stable : {true, false}) {
    SCOPED_TRACE(stable ? "made once" : "made at every render");
    auto renders = std::make_shared<int>(0);
    ui::TestHost host(ui::component(Owner, OwnerProps{renders, stable}));
    host.click(host.select("button"));
    host.click(host.select("button"));
    // Two clicks of 3 each give 6 in both modes, so an Overlay that skipped its render still calls
    // a working callback.
    EXPECT_EQ(host.select("p").text(), "6");
    // With the callback made once, only the mount renders Overlay. Otherwise each of the two
    // clicks renders Owner, which makes a new callback, so the count is 1 + 2 = 3.
    EXPECT_EQ(*renders, stable ? 1 : 3);
  }
}

}  // namespace
