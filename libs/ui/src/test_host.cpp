/*
 * Plays the browser for a UI runtime within one process: batches the runtime sends are applied to
 * a TestDom, and user actions become the JSON messages a page would send back. An action on a
 * field updates its live state and takes an event number before its input message is delivered;
 * the io_context then runs until nothing is ready, so the DOM reflects the answer when the call
 * returns. A TestNode is a host pointer plus an id, resolved on each use, so a handle to a removed
 * node reads as empty. The runtime's clock moves only through advance, while wait_until measures
 * real time.
 */
#include "ui/test_host.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "test_dom.h"
#include "ui/runtime.h"
#include "virtual_clock.h"

namespace ui {
namespace {

// wait_until looks at its condition at least this often while nothing happens.
constexpr std::chrono::milliseconds kWaitSlice{20};

using detail::DomNode;
using detail::TestDom;

// Form controls inside which (or on which) a `disabled` attribute stops every event.
bool disables_events(const DomNode& node) {
  static constexpr std::string_view kControls[] = {"button",   "input",    "select",
                                                   "textarea", "fieldset", "option"};
  // Presence alone counts: `disabled="false"` still disables, as in HTML.
  return !node.is_text && node.attr("disabled") != nullptr &&
         std::find(std::begin(kControls), std::end(kControls), node.tag) != std::end(kControls);
}

std::string implicit_role(const DomNode& node) {
  const std::string& t = node.tag;
  if (t == "button") return "button";
  if (t == "textarea") return "textbox";
  if (t == "input") {
    const std::string* type = node.attr("type");
    if (type == nullptr || *type == "text" || *type == "email" || *type == "password" ||
        *type == "search") {
      return "textbox";
    }
    if (*type == "checkbox") return "checkbox";
    if (*type == "radio") return "radio";
    // Other types, such as "number", get no role, so find_role reaches them only through an
    // explicit `role` attribute.
    return {};
  }
  // "h1" to "h6" pass; "hr" and "h7" fall through.
  if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') return "heading";
  if (t == "ul" || t == "ol") return "list";
  if (t == "li") return "listitem";
  if (t == "main") return "main";
  if (t == "nav") return "navigation";
  if (t == "header") return "banner";
  if (t == "footer") return "contentinfo";
  if (t == "select") return "combobox";
  if (t == "option") return "option";
  return {};
}

// The first source that applies wins: `aria-label` as written (even empty), then the trimmed text,
// then `placeholder`, then `title`. So "  Save\n" gives "Save", and a blank field with a
// placeholder is named by it.
std::string accessible_name(const DomNode& node) {
  if (const std::string* label = node.attr("aria-label")) return *label;
  std::string text = TestDom::text_content(node);
  auto not_space = [](unsigned char c) { return c != ' ' && c != '\n' && c != '\t'; };
  auto first = std::find_if(text.begin(), text.end(), not_space);
  // base() points one past the last non-blank character. With blank text `first` is the end and
  // `last` the beginning, so the test below fails and the attributes are tried.
  auto last = std::find_if(text.rbegin(), text.rend(), not_space).base();
  if (first < last) return std::string(first, last);
  if (const std::string* ph = node.attr("placeholder")) return *ph;
  if (const std::string* title = node.attr("title")) return *title;
  return {};
}

// Byte length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
  // Checked from the highest bound down, because a lead of 0xF0 would pass the lower ones too.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    // The clamp keeps a sequence cut off at the end of the text within bounds. The bytes C3 A9
    // start with a lead of at least 0xC0, so they form one two-byte entry and thus one keystroke.
    std::size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// --- TestNode

const DomNode* TestNode::node() const {
  // A node that exists but is detached counts as gone. The pointer holds only until the runtime
  // runs again, since a batch may remove the node; callers resolve it anew after that.
  if (host_ == nullptr) return nullptr;
  const DomNode* n = host_->dom_->find(id_);
  return n != nullptr && host_->dom_->connected(*n) ? n : nullptr;
}

TestNode::operator bool() const { return node() != nullptr; }

std::string TestNode::tag() const {
  const DomNode* n = node();
  return n == nullptr || n->is_text ? std::string() : n->tag;
}

std::string TestNode::text() const {
  const DomNode* n = node();
  return n == nullptr ? std::string() : TestDom::text_content(*n);
}

std::optional<std::string> TestNode::attr(std::string_view name) const {
  const DomNode* n = node();
  // A missing attribute gives nullopt, a present but empty one gives "".
  const std::string* v = n == nullptr ? nullptr : n->attr(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(*v);
}

std::string TestNode::value() const {
  const DomNode* n = node();
  return n == nullptr ? std::string() : TestDom::value_of(*n);
}

bool TestNode::checked() const {
  const DomNode* n = node();
  return n != nullptr && n->checked;
}

bool TestNode::listens(std::string_view type) const {
  const DomNode* n = node();
  return n != nullptr && n->listens.count(std::string(type)) != 0;
}

TestNode TestNode::parent() const {
  const DomNode* n = node();
  // The node with id 0 is never handed out, so a top-level element reports an empty parent.
  if (n == nullptr || n->parent == nullptr || n->parent->id == 0) return {};
  return TestNode(host_, n->parent->id);
}

std::vector<TestNode> TestNode::children() const {
  std::vector<TestNode> out;
  if (const DomNode* n = node()) {
    // Text nodes are included, unlike in the find and select methods.
    for (const DomNode* c : n->children) out.emplace_back(host_, c->id);
  }
  return out;
}

// --- TestHost

TestHost::TestHost(Element root)
    : clock_(std::make_shared<detail::VirtualClock>()), dom_(std::make_unique<TestDom>()) {
  RuntimeOptions options;
  options.clock = clock_;
  runtime_ = make_runtime(io_, std::move(root), options);
  runtime_->attach([this](std::string batch) {
    // Applied before the move, which leaves `batch` without its content.
    dom_->apply(batch);
    batches_.push_back(std::move(batch));
  });
  // Lets the first batches arrive, so the DOM can be queried as soon as the host is built.
  run_until_idle();
}

TestHost::~TestHost() {
  // The runtime goes first, then the handlers its teardown left ready are run while the DOM and
  // the io_context they may use still exist.
  runtime_.reset();
  run_until_idle();
}

TestNode TestHost::find_text(std::string_view text) const {
  // Post-order: the first element found is one without a matching descendant.
  std::uint64_t found = 0;
  std::function<bool(const DomNode&)> visit = [&](const DomNode& n) {
    for (const DomNode* c : n.children) {
      if (!c->is_text && visit(*c)) return true;
    }
    // The whole text must match exactly. For `<p><b>Hi</b></p>` the recursion reaches the `b`
    // first and returns it; the id test keeps the root itself from being the answer.
    if (n.id != 0 && TestDom::text_content(n) == text) {
      found = n.id;
      return true;
    }
    return false;
  };
  visit(dom_->mount());
  return found == 0 ? TestNode() : TestNode(this, found);
}

std::vector<TestNode> TestHost::find_all_text(std::string_view text) const {
  std::vector<TestNode> out;
  TestDom::for_each_element(dom_->mount(), [&](const DomNode& n) {
    if (TestDom::text_content(n) != text) return;
    for (const DomNode* c : n.children) {
      if (!c->is_text && TestDom::text_content(*c) == text) return;  // the inner one counts
    }
    out.emplace_back(this, n.id);
  });
  return out;
}

TestNode TestHost::find_role(std::string_view role, std::string_view name) const {
  std::uint64_t found = 0;
  TestDom::for_each_element(dom_->mount(), [&](const DomNode& n) {
    // The walk cannot be stopped early, so later elements are skipped once one is found; the first
    // in document order wins.
    if (found != 0) return;
    const std::string* explicit_role = n.attr("role");
    // An explicit role replaces the implicit one: a `button` with `role="tab"` is no longer found
    // as "button".
    std::string r = explicit_role != nullptr ? *explicit_role : implicit_role(n);
    if (r != role) return;
    // An empty `name` accepts any element with the role.
    if (!name.empty() && accessible_name(n) != name) return;
    found = n.id;
  });
  return found == 0 ? TestNode() : TestNode(this, found);
}

TestNode TestHost::select(std::string_view selector) const {
  std::vector<TestNode> all = select_all(selector);
  return all.empty() ? TestNode() : all.front();
}

TestNode TestHost::focused() const {
  const DomNode* node = dom_->focused();
  return node != nullptr ? TestNode(this, node->id) : TestNode();
}

std::vector<TestNode> TestHost::select_all(std::string_view selector) const {
  // An unparsable selector matches nothing, so a typo shows up as an empty result.
  detail::Selector s(selector);
  std::vector<TestNode> out;
  TestDom::for_each_element(dom_->mount(), [&](const DomNode& n) {
    if (s.matches(n)) out.emplace_back(this, n.id);
  });
  return out;
}

std::string TestHost::html() const {
  std::string out;
  for (const DomNode* c : dom_->mount().children) out += TestDom::html(*c);
  return out;
}

std::string TestHost::html(TestNode node) const {
  const DomNode* n = node.node();
  return n == nullptr ? std::string() : TestDom::html(*n);
}

std::uint64_t TestHost::number_event(DomNode& field) {
  // One counter serves all fields and starts at 1, which leaves 0 free to mean "no number" in
  // page_message.
  field.seq = ++last_seq_;
  return field.seq;
}

// Builds the message for the nearest listening node, or nullopt when nobody listens or a control
// is disabled. `node` in the message is the listener, not the target, and listeners further up get
// nothing.
std::optional<std::string> TestHost::page_message(const DomNode* target, std::string_view type,
                                                  std::string_view value, std::string_view key,
                                                  std::uint64_t seq,
                                                  std::optional<bool> checked) const {
  if (target == nullptr) return std::nullopt;
  // The whole chain is checked before any listener is looked for, so a disabled fieldset silences
  // a listening button inside it.
  for (const DomNode* n = target; n != nullptr && n->id != 0; n = n->parent) {
    if (disables_events(*n)) return std::nullopt;
  }
  // For mouseenter only the target itself may listen.
  const bool bubbles = type != "mouseenter";
  const std::string t(type);
  for (const DomNode* n = target; n != nullptr && n->id != 0; n = n->parent) {
    if (n->listens.count(t) != 0) {
      boost::json::object message;
      message["node"] = n->id;
      message["type"] = t;
      // A given `checked` takes the place of `value`, so an input event from a checkbox carries
      // its state and no text.
      if (checked) {
        message["checked"] = *checked;
      } else if (type == "input") {
        message["value"] = value;
      }
      if (type == "keydown") message["key"] = key;
      if (seq != 0) message["seq"] = seq;
      return boost::json::serialize(message);
    }
    if (!bubbles) break;
  }
  return std::nullopt;
}

bool TestHost::send_event(const DomNode* target, std::string_view type, std::string_view value,
                          std::string_view key, std::uint64_t seq, std::optional<bool> checked) {
  // The message is serialized before anything runs, so `value` may be a view into the live field
  // even if the answer then changes it. After the delivery `target` may be gone.
  std::optional<std::string> message = page_message(target, type, value, key, seq, checked);
  if (!message) return false;
  runtime_->deliver(*message);
  run_until_idle();
  return true;
}

bool TestHost::click(TestNode node) {
  DomNode* n = node.node() == nullptr ? nullptr : dom_->find(node.id());
  const std::string* type = n == nullptr || n->is_text ? nullptr : n->attr("type");
  if (n == nullptr || n->tag != "input" || type == nullptr ||
      (*type != "checkbox" && *type != "radio")) {
    return send_event(n, "click", {}, {});
  }
  // Tested before the box is changed, so a disabled one keeps its state.
  for (const DomNode* a = n; a != nullptr && a->id != 0; a = a->parent) {
    if (disables_events(*a)) return false;
  }
  // The box changes before the click is dispatched; input follows the click at once, before
  // any answer of the runtime can arrive.
  n->checked = *type == "radio" ? true : !n->checked;
  // Kept aside because the answer to the click may patch the box; both events report the state the
  // user produced.
  const bool now = n->checked;
  const std::uint64_t click_seq = number_event(*n);
  // Both numbers are taken before the first delivery. With the counter at 4, the click is 5 and
  // the input 6, and the field already holds 6 when the answer to 5 arrives.
  const std::uint64_t input_seq = number_event(*n);
  bool sent = send_event(n, "click", {}, {}, click_seq, now);
  // The click's answer may have removed the box, and `n` would then dangle.
  if (node.node() == nullptr) return sent;
  sent |= send_event(n, "input", {}, {}, input_seq, now);
  return sent;
}

// Sends keydown, appends the character, then sends input, with the runtime answering in between.
// Typing "ab" into "x" sends "xa" and then "xab", unless an answer changes the value meanwhile.
// Returns whether any message was delivered.
bool TestHost::type(TestNode node, std::string_view text) {
  bool any = false;
  for (const std::string& ch : split_chars(text)) {
    const DomNode* n = node.node();
    if (n == nullptr || n->is_text) return any;
    any |= send_event(n, "keydown", {}, ch);
    // Resolved again because the answer to the keydown may have removed the field; typing then
    // stops.
    n = node.node();
    if (n == nullptr) return any;
    DomNode* field = dom_->find(n->id);
    field->value += ch;
    const std::uint64_t seq = number_event(*field);
    any |= send_event(n, "input", n->value, {}, seq);
  }
  return any;
}

bool TestHost::type_burst(TestNode node, std::string_view text) {
  // This pointer stays valid through the first loop, as the runtime does not run there. Typing
  // "ab" into an empty field queues "a" and "ab" with consecutive numbers; no keydown is sent.
  DomNode* n = node.node() == nullptr ? nullptr : dom_->find(node.id());
  if (n == nullptr || n->is_text) return false;
  // The field holds every character, and the page has sent every message, before the runtime
  // hears of the first one.
  std::vector<std::string> sent;
  for (const std::string& ch : split_chars(text)) {
    n->value += ch;
    const std::uint64_t seq = number_event(*n);
    if (auto message = page_message(n, "input", n->value, {}, seq)) sent.push_back(*message);
  }
  for (const std::string& message : sent) {
    runtime_->deliver(message);
    run_until_idle();
  }
  return !sent.empty();
}

bool TestHost::set_value(TestNode node, std::string_view value) {
  DomNode* n = node.node() == nullptr ? nullptr : dom_->find(node.id());
  if (n == nullptr || n->is_text) return false;
  if (n->tag == "select") {
    TestDom::select_value(*n, value);
  } else {
    n->value = std::string(value);
  }
  const std::uint64_t seq = number_event(*n);
  // Reads the value back rather than passing the argument on: a select asked for a value no option
  // has sends "".
  return send_event(n, "input", TestDom::value_of(*n), {}, seq);
}

bool TestHost::press(TestNode node, std::string_view key) {
  return send_event(node.node(), "keydown", {}, key);
}

bool TestHost::hover(TestNode node) { return send_event(node.node(), "mouseenter", {}, {}); }

void TestHost::deliver(std::string_view event_json) {
  runtime_->deliver(event_json);
  run_until_idle();
}

// poll returns the number of handlers it ran, so the loop ends after a round that ran none.
// restart is needed because a context that ran out of work stays stopped. Pending timers are not
// waited for.
void TestHost::run_until_idle() {
  for (;;) {
    io_.restart();
    if (io_.poll() == 0) break;
  }
}

bool TestHost::wait_until(std::function<bool()> done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keeps run_one_for sleeping until something arrives, even when no work is counted yet.
  auto work = boost::asio::make_work_guard(io_);
  for (;;) {
    run_until_idle();
    // Checked before the deadline, so a zero timeout still tests the condition once and a late
    // success counts.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Bounded, so that a condition that turns true outside the io_context is seen soon too.
    io_.restart();
    // With 50 ms left this waits at most 20 ms, with 5 ms left at most 5.
    io_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kWaitSlice));
  }
}

void TestHost::advance(Duration by) {
  const Duration target = clock_->now() + by;
  // Work that is already ready may start sleeps that fall due before the target, so it runs first.
  run_until_idle();
  for (;;) {
    std::optional<Duration> due = clock_->next_due();
    if (!due || *due > target) break;
    // Stops at each due time in turn, so a sleep begun by a woken coroutine counts from that
    // moment. Advancing 100 ms over a loop that sleeps 30 ms wakes it at 30, 60 and 90; the clock
    // then moves on to 100.
    clock_->fire_until(*due);
    run_until_idle();
  }
  clock_->fire_until(target);
  run_until_idle();
}

void TestHost::reload() {
  // Event numbers start over at 1 for the new connection. The DOM is not cleared here; its content
  // changes only through the batches that follow.
  last_seq_ = 0;
  runtime_->detach();
  runtime_->attach([this](std::string batch) {
    dom_->apply(batch);
    batches_.push_back(std::move(batch));
  });
  run_until_idle();
}

const std::vector<std::string>& TestHost::dom_errors() const { return dom_->errors(); }

}  // namespace ui
