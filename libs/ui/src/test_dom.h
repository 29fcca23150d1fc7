// The test host's DOM: applies JSON patch batches with the page's rules (text only as text,
// `value`/`checked` set only when they differ from the live value) and records every operation
// it could not apply, so tests can insist on a clean stream. Also CSS-like selectors.
// Thread rule: the test thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ui::detail {

struct DomNode {
  std::uint64_t id = 0;
  bool is_text = false;
  std::string tag;  // elements
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string value;  // live `value` property (a select's is its selected option's)
  bool checked = false;
  bool selected = false;  // an option's selectedness
  std::uint64_t seq = 0;  // the number of the last event that reported this field's state
  std::string text;       // text nodes
  DomNode* parent = nullptr;
  std::vector<DomNode*> children;
  std::set<std::string> listens;

  const std::string* attr(std::string_view name) const;
};

class TestDom {
 public:
  TestDom();
  void apply(std::string_view batch_json);

  const DomNode& mount() const { return *mount_; }
  DomNode* find(std::uint64_t id) const;
  // Attached below the mount point.
  bool connected(const DomNode& node) const;
  const std::vector<std::string>& errors() const { return errors_; }
  // The element the latest "focus" put the focus on while it is attached; else null.
  const DomNode* focused() const;

  static std::string text_content(const DomNode& node);
  // The `value` property as a browser reads it: a select's is the value of its selected option
  // (its `value` attribute, else its text), "" when none is selected.
  static std::string value_of(const DomNode& node);
  // Sets a select's value as a browser does: the first option with that value is selected,
  // none when no option has it.
  static void select_value(DomNode& select, std::string_view value);
  // Elements below `from` in document order (not `from` itself).
  static void for_each_element(const DomNode& from, const std::function<void(const DomNode&)>& f);
  static std::string html(const DomNode& node);

 private:
  // One operation of a batch and the node it names; defined beside the handlers.
  struct Op;
  // Checks what the operation needs (a node id, an existing node), then runs its handler.
  void apply_op(Op& op);
  // One handler per operation of the patch stream; each records what it cannot apply.
  void apply_reset(const Op& op);
  void apply_create(const Op& op);  // "element", "text"
  void apply_attr(const Op& op);    // "attr", "rmattr"
  void apply_prop(const Op& op);
  void apply_settext(const Op& op);
  void apply_insert(const Op& op);
  void apply_remove(const Op& op);
  void apply_listen(const Op& op);  // "listen", "unlisten"
  void apply_focus(const Op& op);
  void unlink(DomNode& node);
  // A single-choice select without a selected option selects its first one, as browsers do
  // whenever its options change.
  static void settle_selection(DomNode* inside);
  void erase_subtree(DomNode& node);
  void error(std::size_t index, std::string_view what);

  std::unordered_map<std::uint64_t, std::unique_ptr<DomNode>> nodes_;
  DomNode* mount_;
  std::uint64_t focused_ = 0;
  std::vector<std::string> errors_;
};

// A parsed CSS-like selector (see TestHost::select).
class Selector {
 public:
  // An unparsable selector matches nothing; `valid()` tells.
  explicit Selector(std::string_view text);
  bool valid() const { return valid_; }
  bool matches(const DomNode& node) const;

 private:
  struct Condition {
    enum Kind { Id, Class, Has, Equals } kind;
    std::string name;
    std::string value;
  };
  struct Compound {
    std::string tag;  // empty: any
    std::vector<Condition> conditions;
    bool child_of_previous = false;  // joined to the previous part by '>'
  };
  static bool match_compound(const Compound& part, const DomNode& node);
  bool match_from(const DomNode& node, std::size_t part) const;

  std::vector<Compound> parts_;
  bool valid_ = false;
};

}  // namespace ui::detail
