/*
 * Replays JSON patch batches on a node tree in memory and answers questions about the result.
 * apply() splits a batch, apply_op() makes the checks that operations share and calls the handler,
 * and a failed operation is recorded in errors_ while the rest still run. nodes_ owns the nodes by
 * id, and parent and child links are bare pointers, so a node has to be unlinked before it is
 * erased. Id 0 is the mount point. Selector matches nodes of this tree against a small subset of
 * CSS.
 */
#include "test_dom.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace ui::detail {
namespace {

// Unlike the reader of page events, this one accepts 0, which names the mount point or, in an
// insert, no following sibling.
bool read_id(const boost::json::value& v, std::uint64_t& out) {
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  return false;
}

// Null means the character is copied as it is. A double quote matters only inside an attribute,
// where it would end the value.
const char* escape_char(char c, bool in_attr) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return in_attr ? "&quot;" : nullptr;
    default:
      return nullptr;
  }
}

void append_escaped(std::string& out, std::string_view text, bool in_attr) {
  for (char c : text) {
    if (const char* e = escape_char(c, in_attr)) {
      out += e;
    } else {
      out += c;
    }
  }
}

// Writes a closing tag for every element, `br` and `input` included. Attributes appear in their
// stored order.
void write_html(std::string& out, const DomNode& node) {
  if (node.is_text) {
    append_escaped(out, node.text, false);
    return;
  }
  out += '<';
  out += node.tag;
  for (const auto& [name, value] : node.attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  out += '>';
  for (const DomNode* child : node.children) write_html(out, *child);
  out += "</";
  out += node.tag;
  out += '>';
}

// Walks depth first, so options come out in document order, including those nested inside other
// elements.
void collect_options(DomNode& node, std::vector<DomNode*>& out) {
  for (DomNode* c : node.children) {
    if (c->is_text) continue;
    if (c->tag == "option") out.push_back(c);
    collect_options(*c, out);
  }
}

std::vector<DomNode*> options_of(DomNode& select) {
  std::vector<DomNode*> out;
  collect_options(select, out);
  return out;
}

// As in HTML, an option without a `value` attribute stands for its text. An empty attribute counts
// as present and gives the empty string.
std::string option_value(const DomNode& option) {
  const std::string* v = option.attr("value");
  return v != nullptr ? *v : TestDom::text_content(option);
}

// The search starts with the node itself, and a null node simply gives null.
DomNode* enclosing_select(DomNode* node) {
  for (; node != nullptr; node = node->parent) {
    if (!node->is_text && node->tag == "select") return node;
  }
  return nullptr;
}

}  // namespace

// Null means absent, which differs from an empty value. The pointer leads into `attrs` and is good
// only until that list changes.
const std::string* DomNode::attr(std::string_view name) const {
  for (const auto& kv : attrs) {
    if (kv.first == name) return &kv.second;
  }
  return nullptr;
}

// The mount point is made here because apply_create() refuses id 0. Its address stays the same
// when the unique_ptr moves into the map.
TestDom::TestDom() {
  auto mount = std::make_unique<DomNode>();
  mount->tag = "div";
  mount_ = mount.get();
  nodes_.emplace(0, std::move(mount));
}

DomNode* TestDom::find(std::uint64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// A node that was created but not inserted has no path up to the mount point, nor has anything
// below it.
bool TestDom::connected(const DomNode& node) const {
  for (const DomNode* n = &node; n != nullptr; n = n->parent) {
    if (n == mount_) return true;
  }
  return false;
}

void TestDom::error(std::size_t index, std::string_view what) {
  errors_.push_back(fmt::format("op {}: {}", index, what));
}

// Holds references into the parsed batch, so it must not outlive the loop in apply().
struct TestDom::Op {
  const boost::json::array& args;  // the operation's name, then its arguments
  std::size_t index;               // its place in the batch, for the error texts
  std::string_view kind;
  std::uint64_t id = 0;
  DomNode* node = nullptr;  // the node it names, for the operations on an existing node

  // Argument k as a JSON string; null when it is missing or not a string.
  const boost::json::string* str(std::size_t k) const {
    return k < args.size() && args[k].is_string() ? &args[k].get_string() : nullptr;
  }
};

void TestDom::apply(std::string_view batch_json) {
  boost::system::error_code ec;
  boost::json::value batch = boost::json::parse(batch_json, ec);
  if (ec || !batch.is_array()) {
    error(0, "batch is not a JSON array");
    return;
  }
  const boost::json::array& ops = batch.get_array();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The tests run left to right: the first element is looked at only once the operation is known
    // to be a non-empty array.
    if (!ops[i].is_array() || ops[i].get_array().empty() || !ops[i].get_array()[0].is_string()) {
      error(i, "operation is not an array starting with its name");
      continue;
    }
    const boost::json::array& args = ops[i].get_array();
    Op op{args, i, std::string_view(args[0].get_string().data(), args[0].get_string().size())};
    apply_op(op);
  }
}

// Clears both directions of the link. A node with a parent must be in that parent's list, since
// the result of the search is erased unchecked.
void TestDom::unlink(DomNode& node) {
  if (node.parent == nullptr) return;
  auto& siblings = node.parent->children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), &node));
  node.parent = nullptr;
}

void TestDom::erase_subtree(DomNode& node) {
  // A copy, because each child unlinks itself from node.children while the loop runs.
  std::vector<DomNode*> children = node.children;
  for (DomNode* child : children) erase_subtree(*child);
  unlink(node);
  // Comes last: this destroys the node, and the reference is dead afterwards.
  nodes_.erase(node.id);
}

// Handlers rely on the checks made here: those marked Id find `op.id` filled in, and those marked
// Node also find `op.node` non-null. An `attr` for a missing node 9 is reported here and does not
// reach apply_attr().
void TestDom::apply_op(Op& op) {
  // What an operation needs before its handler runs, checked in this order.
  enum class Needs { Nothing, Id, Node };
  struct Handler {
    std::string_view kind;
    Needs needs;
    void (TestDom::*apply)(const Op&);  // null: accepted, not modelled
  };
  static constexpr Handler kHandlers[] = {
      {"reset", Needs::Nothing, &TestDom::apply_reset},
      {"element", Needs::Id, &TestDom::apply_create},
      {"text", Needs::Id, &TestDom::apply_create},
      {"attr", Needs::Node, &TestDom::apply_attr},
      {"rmattr", Needs::Node, &TestDom::apply_attr},
      {"prop", Needs::Node, &TestDom::apply_prop},
      {"settext", Needs::Node, &TestDom::apply_settext},
      {"insert", Needs::Node, &TestDom::apply_insert},
      {"remove", Needs::Node, &TestDom::apply_remove},
      {"listen", Needs::Node, &TestDom::apply_listen},
      {"unlisten", Needs::Node, &TestDom::apply_listen},
      {"focus", Needs::Node, &TestDom::apply_focus},
  };
  const Handler* handler = nullptr;
  for (const Handler& h : kHandlers) {
    if (h.kind == op.kind) handler = &h;
  }
  // An unknown operation goes through the checks of one on a node first.
  const Needs needs = handler != nullptr ? handler->needs : Needs::Node;
  // read_id() also stores the id as it checks it; the lookup and the error texts below use it.
  if (needs != Needs::Nothing && (op.args.size() < 2 || !read_id(op.args[1], op.id))) {
    error(op.index, fmt::format("{} without a node id", op.kind));
    return;
  }
  if (needs == Needs::Node) {
    op.node = find(op.id);
    if (op.node == nullptr) {
      error(op.index, fmt::format("{} names unknown node {}", op.kind, op.id));
      return;
    }
  }
  if (handler == nullptr) {
    error(op.index, fmt::format("unknown operation {}", op.kind));
    return;
  }
  if (handler->apply != nullptr) (this->*handler->apply)(op);
}

void TestDom::apply_reset(const Op&) {
  // Copied for the same reason as in erase_subtree(): the list shrinks during the loop.
  std::vector<DomNode*> children = mount_->children;
  for (DomNode* child : children) erase_subtree(*child);
  // Nodes created but never inserted are forgotten too.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // erase() returns the next iterator, so the walk survives the removal; the mount point at key
    // 0 is kept.
    it = it->first == 0 ? std::next(it) : nodes_.erase(it);
  }
}

// Serves both `element` and `text`, whose string becomes the tag or the content. The id must be
// new and not 0, and the node has no parent until an insert places it.
void TestDom::apply_create(const Op& op) {
  const boost::json::string* s = op.str(2);
  if (op.id == 0 || nodes_.count(op.id) != 0 || s == nullptr) {
    error(op.index, fmt::format("{} {} cannot be created", op.kind, op.id));
    return;
  }
  auto node = std::make_unique<DomNode>();
  node->id = op.id;
  node->is_text = op.kind == "text";
  (node->is_text ? node->text : node->tag).assign(s->data(), s->size());
  nodes_.emplace(op.id, std::move(node));
}

// Serves `attr` and `rmattr`; only the first needs a value. Removing an attribute that is not
// there is no error, and setting an existing one keeps its place in the list.
void TestDom::apply_attr(const Op& op) {
  DomNode* node = op.node;
  const bool set = op.kind == "attr";
  const boost::json::string* name = op.str(2);
  const boost::json::string* value = op.str(3);
  if (node->is_text || name == nullptr || (set && value == nullptr)) {
    error(op.index, fmt::format("bad {} on node {}", op.kind, op.id));
    return;
  }
  std::string n(name->data(), name->size());
  auto it = std::find_if(node->attrs.begin(), node->attrs.end(),
                         [&](const auto& kv) { return kv.first == n; });
  if (!set) {
    if (it != node->attrs.end()) node->attrs.erase(it);
  } else if (it != node->attrs.end()) {
    it->second.assign(value->data(), value->size());
  } else {
    node->attrs.emplace_back(n, std::string(value->data(), value->size()));
  }
  // An option marked selected becomes its select's choice.
  if (set && n == "selected" && node->tag == "option") {
    // The search starts at the parent. An option not yet inserted has no select to clear, and only
    // its own flag is set, which settle_selection() later respects.
    if (DomNode* select = enclosing_select(node->parent)) {
      for (DomNode* option : options_of(*select)) option->selected = false;
    }
    node->selected = true;
  }
}

// Arguments are the node id, the property name, the value and, optionally, the last event number
// the sender had seen.
void TestDom::apply_prop(const Op& op) {
  DomNode* node = op.node;
  const boost::json::array& args = op.args;
  const boost::json::string* name = op.str(2);
  // With node->seq at 5, a patch with 3 here is dropped without an error and one with 5 is
  // applied. A patch without the number is applied whatever the sequence.
  std::uint64_t seen = 0;
  if (node->is_text || name == nullptr || args.size() < 4 ||
      (args.size() > 4 && !read_id(args[4], seen))) {
    error(op.index, fmt::format("bad prop on node {}", op.id));
    return;
  }
  // Decided before the field's latest event: the runtime answers that event anyway.
  if (args.size() > 4 && node->seq > seen) return;
  // Only when it differs from the live value, as the page does.
  if (*name == "value" && args[3].is_string()) {
    std::string want(args[3].get_string().data(), args[3].get_string().size());
    // A select's value lives in the flags of its options, so node->value is not used for it.
    if (node->tag == "select") {
      select_value(*node, want);
    } else if (node->value != want) {
      node->value = want;
    }
  } else if (*name == "checked" && args[3].is_bool()) {
    node->checked = args[3].get_bool();
  } else {
    // Also reached when a known property has a value of the wrong type, such as a string for
    // `checked`.
    error(op.index, fmt::format("unknown prop on node {}", op.id));
  }
}

void TestDom::apply_settext(const Op& op) {
  const boost::json::string* s = op.str(2);
  if (!op.node->is_text || s == nullptr) {
    error(op.index, fmt::format("bad settext on node {}", op.id));
    return;
  }
  op.node->text.assign(s->data(), s->size());
}

// Places a new node or moves one that already has a parent.
void TestDom::apply_insert(const Op& op) {
  DomNode* node = op.node;
  std::uint64_t child_id = 0;
  std::uint64_t before_id = 0;
  if (op.args.size() < 4 || !read_id(op.args[2], child_id) || !read_id(op.args[3], before_id)) {
    error(op.index, "bad insert");
    return;
  }
  DomNode* child = find(child_id);
  DomNode* before = before_id == 0 ? nullptr : find(before_id);
  // The sibling to insert before must exist and already be a child of the target; 0 means append.
  if (node->is_text || child == nullptr || child == node || (before_id != 0 && before == nullptr) ||
      (before != nullptr && before->parent != node) || before == child) {
    error(op.index,
          fmt::format("insert of {} into {} before {} impossible", child_id, op.id, before_id));
    return;
  }
  // Walking up from the target finds out whether the child is one of its ancestors. Linking it
  // anyway would close a loop, and the recursive walks over the tree would not end.
  for (DomNode* a = node; a != nullptr; a = a->parent) {
    if (a == child) {
      error(op.index, fmt::format("insert of {} into its own descendant {}", child_id, op.id));
      return;
    }
  }
  // Read before unlink() clears it, because the old place may lose its selected option.
  DomNode* left = child->parent;
  unlink(*child);
  // The position is looked up after the unlink, which shifts siblings and invalidates iterators.
  // Moving a before c in a, b, c first leaves b, c, then inserts at index 1 and gives b, a, c.
  auto& siblings = node->children;
  auto at =
      before == nullptr ? siblings.end() : std::find(siblings.begin(), siblings.end(), before);
  siblings.insert(at, child);
  child->parent = node;
  // Both ends are settled: the select the child left may need a new choice, and so may the one it
  // entered.
  settle_selection(left);
  settle_selection(node);
}

void TestDom::apply_remove(const Op& op) {
  if (op.id == 0) {
    error(op.index, "remove of the mount point");
    return;
  }
  // Read first, as erase_subtree() destroys the node. It is null for a node that was not inserted,
  // which settle_selection() accepts.
  DomNode* parent = op.node->parent;
  erase_subtree(*op.node);
  settle_selection(parent);
}

// Like element.focus(): a text node or a node off the page takes no focus.
void TestDom::apply_focus(const Op& op) {
  if (op.id == 0 || op.node->is_text || !connected(*op.node)) {
    error(op.index, "focus on a node that cannot take it");
    return;
  }
  // Stored as an id rather than a pointer, so removing the node leaves nothing dangling.
  focused_ = op.id;
}

// Looked up at each call, so a focused node that has been removed or is no longer connected stops
// counting as focused.
const DomNode* TestDom::focused() const {
  if (focused_ == 0) return nullptr;  // the mount point takes no focus
  const DomNode* node = find(focused_);
  return node != nullptr && connected(*node) ? node : nullptr;
}

// Serves both operations; `unlisten` for a type that was not listened to is no error.
void TestDom::apply_listen(const Op& op) {
  const boost::json::string* type = op.str(2);
  if (op.node->is_text || type == nullptr) {
    error(op.index, fmt::format("bad {} on node {}", op.kind, op.id));
    return;
  }
  std::string t(type->data(), type->size());
  if (op.kind == "listen") {
    op.node->listens.insert(t);
  } else {
    op.node->listens.erase(t);
  }
}

// A select reports its first selected option, or the empty string when there is none. The
// const_cast only satisfies options_of(); nothing is changed.
std::string TestDom::value_of(const DomNode& node) {
  if (node.is_text || node.tag != "select") return node.value;
  for (DomNode* option : options_of(const_cast<DomNode&>(node))) {
    if (option->selected) return option_value(*option);
  }
  return {};
}

// Only the first match is selected: choosing b among a, b, b gives false, true, false. Without a
// match every option ends up unselected.
void TestDom::select_value(DomNode& select, std::string_view value) {
  bool found = false;
  for (DomNode* option : options_of(select)) {
    option->selected = !found && option_value(*option) == value;
    found = found || option->selected;
  }
}

// Acts like a browser's single-choice select: when no option is selected, the first one without
// `disabled` is chosen. An existing choice stays, and a select with `multiple` may have none. With
// a disabled and b enabled, b is picked.
void TestDom::settle_selection(DomNode* inside) {
  DomNode* select = enclosing_select(inside);
  if (select == nullptr || select->attr("multiple") != nullptr) return;
  std::vector<DomNode*> options = options_of(*select);
  for (DomNode* option : options) {
    if (option->selected) return;
  }
  for (DomNode* option : options) {
    if (option->attr("disabled") == nullptr) {
      option->selected = true;
      return;
    }
  }
}

// Joins the texts in document order with nothing between them.
std::string TestDom::text_content(const DomNode& node) {
  if (node.is_text) return node.text;
  std::string out;
  for (const DomNode* child : node.children) out += text_content(*child);
  return out;
}

// Visits each element before its descendants and leaves out `from` itself. The callback must not
// change the child lists being walked.
void TestDom::for_each_element(const DomNode& from, const std::function<void(const DomNode&)>& f) {
  for (const DomNode* child : from.children) {
    if (child->is_text) continue;
    f(*child);
    for_each_element(*child, f);
  }
}

std::string TestDom::html(const DomNode& node) {
  std::string out;
  write_html(out, node);
  return out;
}

// --- Selectors

namespace {
bool ident_char(char c) {
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can have.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}
}  // namespace

// Reads the text left to right into compounds. An early return leaves valid_ unset, so a malformed
// selector matches nothing. `ul > li.on [x]` gives three parts: ul, then li with class on as its
// direct child, then any descendant with attribute x.
Selector::Selector(std::string_view text) {
  std::size_t i = 0;
  bool child_next = false;
  auto skip_space = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  auto ident = [&] {
    std::size_t start = i;
    while (i < text.size() && ident_char(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  skip_space();
  while (i < text.size()) {
    Compound part;
    // Takes over the `>` seen after the previous compound, then clears it so that it applies to
    // this one only.
    part.child_of_previous = child_next;
    child_next = false;
    bool universal = false;
    if (text[i] == '*') {
      universal = true;
      ++i;
    } else if (ident_char(text[i])) {
      part.tag = ident();
    }
    while (i < text.size() && text[i] != ' ' && text[i] != '>') {
      char c = text[i++];
      if (c == '#' || c == '.') {
        std::string name = ident();
        if (name.empty()) return;
        part.conditions.push_back({c == '#' ? Condition::Id : Condition::Class, name, {}});
      } else if (c == '[') {
        std::string name = ident();
        if (name.empty() || i >= text.size()) return;
        if (text[i] == ']') {
          ++i;
          part.conditions.push_back({Condition::Has, name, {}});
          continue;
        }
        if (text[i] != '=') return;
        ++i;
        std::string value;
        // A quoted value runs to the next matching quote and may contain spaces or `]`, as in
        // `[title="a b"]`; an unquoted one is limited to identifier characters.
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
          char quote = text[i++];
          std::size_t end = text.find(quote, i);
          if (end == std::string_view::npos) return;
          value = std::string(text.substr(i, end - i));
          i = end + 1;
        } else {
          value = ident();
        }
        if (i >= text.size() || text[i] != ']') return;
        ++i;
        part.conditions.push_back({Condition::Equals, name, value});
      } else {
        return;
      }
    }
    // Refuses an empty compound, such as one before a leading `>`. A lone `*` is also without tag
    // and conditions, so it needs its own flag to pass.
    if (part.tag.empty() && part.conditions.empty() && !universal) return;
    parts_.push_back(std::move(part));
    skip_space();
    if (i < text.size() && text[i] == '>') {
      if (parts_.empty()) return;
      child_next = true;
      ++i;
      skip_space();
      if (i >= text.size()) return;
    }
  }
  // Blank text reaches this point without any parts and stays invalid.
  valid_ = !parts_.empty() && !child_next;
}

// The tag and all conditions must hold. Comparisons are case-sensitive, and a text node does not
// match even `*`.
bool Selector::match_compound(const Compound& part, const DomNode& node) {
  if (node.is_text) return false;
  if (!part.tag.empty() && part.tag != node.tag) return false;
  for (const Condition& c : part.conditions) {
    switch (c.kind) {
      case Condition::Id: {
        const std::string* id = node.attr("id");
        if (id == nullptr || *id != c.name) return false;
        break;
      }
      case Condition::Class: {
        const std::string* classes = node.attr("class");
        if (classes == nullptr) return false;
        bool found = false;
        std::size_t start = 0;
        // Compares whole words between spaces, so `on` does not match `only`. For "a b" the words
        // start at 0 and 2, and then start becomes 4, past the size of 3, which ends the loop
        // before compare() could go out of range.
        while (!found && start <= classes->size()) {
          std::size_t end = classes->find(' ', start);
          if (end == std::string::npos) end = classes->size();
          found = classes->compare(start, end - start, c.name) == 0;
          start = end + 1;
        }
        if (!found) return false;
        break;
      }
      case Condition::Has:
        if (node.attr(c.name) == nullptr) return false;
        break;
      case Condition::Equals: {
        const std::string* v = node.attr(c.name);
        if (v == nullptr || *v != c.value) return false;
        break;
      }
    }
  }
  return true;
}

// Matches from the last compound back to the first, climbing the tree. The climb stops below the
// mount point, so its div cannot serve as an ancestor in a selector.
bool Selector::match_from(const DomNode& node, std::size_t part) const {
  if (!match_compound(parts_[part], node)) return false;
  if (part == 0) return true;
  if (parts_[part].child_of_previous) {
    return node.parent != nullptr && node.parent->id != 0 && match_from(*node.parent, part - 1);
  }
  // Every ancestor is tried, not just the nearest match. For `ul > li b`, an inner li whose parent
  // is not a ul fails, and an outer li can still succeed.
  for (const DomNode* a = node.parent; a != nullptr && a->id != 0; a = a->parent) {
    if (match_from(*a, part - 1)) return true;
  }
  return false;
}

// valid_ is tested first: it implies at least one part, without which the subtraction would wrap
// around.
bool Selector::matches(const DomNode& node) const {
  return valid_ && match_from(node, parts_.size() - 1);
}

}  // namespace ui::detail
