// The test host: a runtime on its own io_context with a virtual clock, attached to an in-process
// DOM that applies the same JSON patch batches the page applies and sends event messages the
// way the page does (nearest listening node, input events carrying the field's value). For
// component tests: query by text, role or a CSS-like selector, click, type, press keys, run
// until idle, move the virtual clock.
// Thread rule: one thread (the test's); everything runs inline on it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/bridge.h"
#include "ui/element.h"
#include "ui/task.h"

namespace ui {

class TestHost;
namespace detail {
class TestDom;
struct DomNode;
class VirtualClock;
}  // namespace detail

// A node of the test DOM by id; empty when not found or no longer in the DOM.
class TestNode {
 public:
  TestNode() = default;
  TestNode(const TestHost* host, std::uint64_t id) : host_(host), id_(id) {}
  explicit operator bool() const;
  std::uint64_t id() const { return id_; }

  std::string tag() const;   // "" for a text node
  std::string text() const;  // textContent
  std::optional<std::string> attr(std::string_view name) const;
  std::string value() const;  // the live `value` property (a select: its chosen option's)
  bool checked() const;       // the live `checked` property
  bool listens(std::string_view type) const;
  TestNode parent() const;
  std::vector<TestNode> children() const;

 private:
  friend class TestHost;
  const detail::DomNode* node() const;
  const TestHost* host_ = nullptr;
  std::uint64_t id_ = 0;
};

class TestHost {
 public:
  explicit TestHost(Element root);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // --- Queries over the nodes attached below the mount point, in document order.
  // The innermost element whose textContent equals `text`.
  TestNode find_text(std::string_view text) const;
  std::vector<TestNode> find_all_text(std::string_view text) const;
  // An element with `role` (the attribute, or the tag's implicit role: button, textbox,
  // checkbox, heading, list, listitem, main…) and, when given, accessible name `name`
  // (aria-label, else textContent, else placeholder).
  TestNode find_role(std::string_view role, std::string_view name = {}) const;
  // CSS-like selectors: tag, *, #id, .class, [attr], [attr=value], [attr="value"], compounds,
  // and the descendant (space) and child (>) combinators.
  TestNode select(std::string_view selector) const;
  std::vector<TestNode> select_all(std::string_view selector) const;
  // The element that has the keyboard focus, as the runtime last moved it (ui::autofocus);
  // empty when none or when it left the page.
  TestNode focused() const;
  // The DOM below the mount point as markup (texts escaped), for assertions and messages.
  std::string html() const;
  std::string html(TestNode node) const;

  // --- Actions, like a browser would do them; each runs until idle afterwards. They return
  // false when the page would send nothing (no listener, disabled target, node gone).
  // Clicking a checkbox toggles it first, then sends the click and an input event.
  bool click(TestNode node);
  // One keydown and one input event per character, the value growing as typed.
  bool type(TestNode node, std::string_view text);
  // Like type, but the page is ahead of the runtime: every character lands in the field before
  // the runtime has seen the first input event (fast typing).
  bool type_burst(TestNode node, std::string_view text);
  // Replaces the value and sends one input event (paste; on a select, picking the option with
  // that value, or none when no option has it).
  bool set_value(TestNode node, std::string_view value);
  bool press(TestNode node, std::string_view key);
  bool hover(TestNode node);
  // Sends a raw event message, as an untrusted page could.
  void deliver(std::string_view event_json);

  // Runs ready work (tasks, posted flushes) until nothing is left; the virtual clock stands.
  // Work still pending elsewhere (ui::blocking on the worker pool, a peer on the network) is not
  // waited for: use wait_until.
  void run_until_idle();
  // Runs the host's io_context until `done()` holds (true) or `timeout` of real time has passed
  // (false). `done` is checked before the first wait and after every piece of work, so it
  // sees each state the page goes through. Between pieces of work it sleeps on the io_context
  // (no busy loop), so results from the worker pool, timers in real time and network peers
  // arrive as they come. The virtual clock stands meanwhile.
  //   ASSERT_TRUE(host.wait_until([&] { return host.find_text("Connecté"); }));
  bool wait_until(std::function<bool()> done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Moves the virtual clock forward, firing due sleeps in order and running until idle.
  void advance(Duration by);
  // The page reloads: detach, then attach again (the runtime re-sends the whole tree).
  void reload();

  // --- Inspection of the stream.
  const std::vector<std::string>& batches() const { return batches_; }
  void clear_batches() { batches_.clear(); }
  // Operations the DOM could not apply (unknown ids, a node inserted into itself…); a correct
  // runtime produces none.
  const std::vector<std::string>& dom_errors() const;
  boost::asio::io_context& io() { return io_; }

 private:
  friend class TestNode;
  // The page's message for an event on `target`, to the nearest listening node; none when the
  // page would send nothing. `seq` (0: none) numbers a message that reports the field's state,
  // as the page does.
  std::optional<std::string> page_message(const detail::DomNode* target, std::string_view type,
                                          std::string_view value, std::string_view key,
                                          std::uint64_t seq = 0,
                                          std::optional<bool> checked = std::nullopt) const;
  // page_message, delivered, then run until idle.
  bool send_event(const detail::DomNode* target, std::string_view type, std::string_view value,
                  std::string_view key, std::uint64_t seq = 0,
                  std::optional<bool> checked = std::nullopt);
  // The next event number, given to `field` as its latest.
  std::uint64_t number_event(detail::DomNode& field);

  boost::asio::io_context io_;
  std::shared_ptr<detail::VirtualClock> clock_;
  std::unique_ptr<detail::TestDom> dom_;
  std::vector<std::string> batches_;
  std::uint64_t last_seq_ = 0;  // events numbered since the page (re)loaded
  std::unique_ptr<Bridge> runtime_;
};

}  // namespace ui
