#include "json_patch.h"

#include "call_steps.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace amberlode::detail {
namespace {

using u8 = unsigned char;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The parse is SQLite's own: one array of nodes in document order, an array or object followed
// by its n sub-nodes, an object's members as name node then value node. The merge marks nodes
// rather than copying them, and the output is rendered from the marks, which is what gives
// SQLite's exact answers (a duplicate name, a member appended twice).

enum Type : u8 { kNull, kTrue, kFalse, kInt, kReal, kString, kArray, kObject };

enum Flag : u8 {
  kRemove = 0x04,        // a member left out of the output
  kPatch = 0x10,         // rendered as u.patch instead
  kAppend = 0x20,        // more members at this node + u.append
  kNullsRemoved = 0x80,  // a patch object whose null members, at every depth, are marked
};

// SQLite's limit, which keeps its recursive parser off the end of the stack.
constexpr int kMaxDepth = 2000;
// SQLite marks JSON results with this subtype: json_object() and friends embed them unquoted.
constexpr unsigned kJsonSubtype = 'J';
// A target object is scanned for a name, as SQLite does, until the scans have compared this many
// names per node of it, plus a few: then it gets a name table. A scan is cheaper than a table for
// a few names; the budget keeps a call linear however often one object is patched.
constexpr u64 kScanNamesPerNode = 8;
constexpr u64 kScanNamesExtra = 256;
constexpr u64 kScannedMax = UINT32_MAX / 2;

struct Node {
  u8 type;
  u8 flags;
  u32 n;        // bytes of a number's or string's text; sub-nodes of an array or object
  u32 names;    // a target object's name table in the Merge's slots, plus one; 0 for none
  u32 scanned;  // names of a target object compared by scans
  union {
    const char* text;  // numbers and strings, quotes and escapes as written
    u32 append;
    Node* patch;
  } u;
};

u32 node_size(const Node* node) { return node->type >= kArray ? node->n + 1 : 1; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One JSON text, parsed as SQLite parses it; the nodes point into the text, which must outlive
// them.
class Parse {
 public:
  Parse() = default;
  ~Parse() { sqlite3_free(nodes_); }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  // False when the text is not one JSON value (trailing spaces allowed), or memory ran out.
  bool parse(const char* json) {
    json_ = json;
    int i = value(0);
    if (oom_) i = -1;
    if (i > 0) {
      while (is_space(json[i])) ++i;
      if (json[i] != 0) i = -1;
    }
    return i > 0;
  }
  bool oom() const { return oom_; }

  Node* nodes() { return nodes_; }

  // Appends a node; its index, or -1 once memory ran out.
  int add(Type type, u32 n, const char* text) {
    if (size_ >= capacity_) {
      if (oom_) return -1;
      u32 grown = capacity_ * 2 + 10;
      auto* p = static_cast<Node*>(sqlite3_realloc64(nodes_, sizeof(Node) * u64{grown}));
      if (p == nullptr) {
        oom_ = true;
        return -1;
      }
      nodes_ = p;
      capacity_ = grown;
    }
    Node& node = nodes_[size_];
    node.type = type;
    node.flags = 0;
    node.n = n;
    node.names = 0;
    node.scanned = 0;
    node.u.text = text;
    return static_cast<int>(size_++);
  }

 private:
  // The value at json_[i]: the index past it, or below 0: -2 at a '}', -3 at a ']', -1 for an
  // error; 0 at the text's end.
  int value(u32 i) {
    const char* z = json_;
    while (is_space(z[i])) ++i;
    char c = z[i];
    u32 j;
    int x;
    if (c == '{') {
      int self = add(kObject, 0, nullptr);
      if (self < 0) return -1;
      for (j = i + 1;; ++j) {
        while (is_space(z[j])) ++j;
        if (++depth_ > kMaxDepth) return -1;
        x = value(j);
        if (x < 0) {
          --depth_;
          // "{}" and "{ }", but not "{"a":1,}"
          if (x == -2 && size_ == static_cast<u32>(self) + 1) return static_cast<int>(j + 1);
          return -1;
        }
        if (oom_) return -1;
        if (nodes_[size_ - 1].type != kString) return -1;
        j = static_cast<u32>(x);
        while (is_space(z[j])) ++j;
        if (z[j] != ':') return -1;
        ++j;
        x = value(j);
        --depth_;
        if (x < 0) return -1;
        j = static_cast<u32>(x);
        while (is_space(z[j])) ++j;
        c = z[j];
        if (c == ',') continue;
        if (c != '}') return -1;
        break;
      }
      nodes_[self].n = size_ - static_cast<u32>(self) - 1;
      return static_cast<int>(j + 1);
    }
    if (c == '[') {
      int self = add(kArray, 0, nullptr);
      if (self < 0) return -1;
      for (j = i + 1;; ++j) {
        while (is_space(z[j])) ++j;
        if (++depth_ > kMaxDepth) return -1;
        x = value(j);
        --depth_;
        if (x < 0) {
          if (x == -3 && size_ == static_cast<u32>(self) + 1) return static_cast<int>(j + 1);
          return -1;
        }
        j = static_cast<u32>(x);
        while (is_space(z[j])) ++j;
        c = z[j];
        if (c == ',') continue;
        if (c != ']') return -1;
        break;
      }
      nodes_[self].n = size_ - static_cast<u32>(self) - 1;
      return static_cast<int>(j + 1);
    }
    if (c == '"') {
      // No control character; escapes checked but kept as written.
      for (j = i + 1;; ++j) {
        c = z[j];
        if ((c & ~0x1f) == 0) return -1;
        if (c == '\\') {
          c = z[++j];
          bool hex4 = c == 'u' && is_xdigit(z[j + 1]) && is_xdigit(z[j + 2]) &&
                      is_xdigit(z[j + 3]) && is_xdigit(z[j + 4]);
          if (!(c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
                c == 't' || hex4)) {
            return -1;
          }
        } else if (c == '"') {
          break;
        }
      }
      add(kString, j + 1 - i, &z[i]);
      return static_cast<int>(j + 1);
    }
    if (c == 'n' && std::strncmp(z + i, "null", 4) == 0 && !is_alnum(z[i + 4])) {
      add(kNull, 0, nullptr);
      return static_cast<int>(i + 4);
    }
    if (c == 't' && std::strncmp(z + i, "true", 4) == 0 && !is_alnum(z[i + 4])) {
      add(kTrue, 0, nullptr);
      return static_cast<int>(i + 4);
    }
    if (c == 'f' && std::strncmp(z + i, "false", 5) == 0 && !is_alnum(z[i + 5])) {
      add(kFalse, 0, nullptr);
      return static_cast<int>(i + 5);
    }
    if (c == '-' || is_digit(c)) {
      // No leading zero, digits around '.', an exponent's digits; a '.' or 'e' makes it real.
      bool seen_dp = false;
      bool seen_e = false;
      if (c <= '0') {
        j = c == '-' ? i + 1 : i;
        if (z[j] == '0' && is_digit(z[j + 1])) return -1;
      }
      for (j = i + 1;; ++j) {
        c = z[j];
        if (is_digit(c)) continue;
        if (c == '.') {
          if (z[j - 1] == '-' || seen_dp) return -1;
          seen_dp = true;
          continue;
        }
        if (c == 'e' || c == 'E') {
          if (z[j - 1] < '0' || seen_e) return -1;
          seen_dp = seen_e = true;
          c = z[j + 1];
          if (c == '+' || c == '-') {
            ++j;
            c = z[j + 1];
          }
          if (!is_digit(c)) return -1;
          continue;
        }
        break;
      }
      if (z[j - 1] < '0') return -1;
      add(seen_dp ? kReal : kInt, j - i, &z[i]);
      return static_cast<int>(j);
    }
    if (c == '}') return -2;
    if (c == ']') return -3;
    if (c == 0) return 0;
    return -1;
  }

  Node* nodes_ = nullptr;
  u32 size_ = 0;
  u32 capacity_ = 0;
  bool oom_ = false;
  int depth_ = 0;
  const char* json_ = nullptr;
};

// SQLite's merge of a patch into a target parse, which it extends with appended members. A
// member name is found in the target object's first members only, the first of its name, as
// SQLite's scan finds it: by that same scan for the first few names looked up in an object, then
// through a table of its names, built once and kept for the later patches of the same object.
class Merge {
 public:
  Merge(Parse& target, Steps& steps) : target_(target), steps_(steps) {}
  ~Merge() { sqlite3_free(slots_); }
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // The node to render in place of target node `at`; nullptr when memory ran out or the limit
  // was reached (see stopped()).
  Node* apply(u32 at, Node* patch) {
    if (patch->type != kObject) return patch;
    Node* target = &target_.nodes()[at];
    if (target->type != kObject) {
      remove_all_nulls(patch);
      return patch;
    }
    // Members appended by this call chain from here. SQLite starts from the object again on
    // each call, so a second patch of the same object drops the members the first appended.
    u32 root = at;
    for (u32 i = 1; i < patch->n; i += node_size(&patch[i + 1]) + 1) {
      const u32 n_key = patch[i].n;
      const char* key = patch[i].u.text;
      u32 j = find(at, key, n_key);
      if (stopped() || oom_) return nullptr;
      if (j != 0) {
        target = &target_.nodes()[at];
        // The first patch of a member wins, unless it merged an object into an object.
        if (target[j + 1].flags & (kRemove | kPatch)) continue;
        if (patch[i + 1].type == kNull) {
          target[j + 1].flags |= kRemove;
          continue;
        }
        Node* merged = apply(at + j + 1, &patch[i + 1]);
        if (merged == nullptr) return nullptr;
        target = &target_.nodes()[at];
        if (merged != &target[j + 1]) {
          target[j + 1].u.patch = merged;
          target[j + 1].flags |= kPatch;
        }
        continue;
      }
      if (patch[i + 1].type == kNull) continue;
      int start = target_.add(kObject, 2, nullptr);
      target_.add(kString, n_key, key);
      int value = target_.add(kTrue, 0, nullptr);
      if (target_.oom()) return nullptr;
      remove_all_nulls(patch);
      Node* nodes = target_.nodes();
      nodes[root].flags |= kAppend;
      nodes[root].u.append = static_cast<u32>(start) - root;
      root = static_cast<u32>(start);
      nodes[value].flags |= kPatch;
      nodes[value].u.patch = &patch[i + 1];
    }
    return &target_.nodes()[at];
  }

  bool stopped() const { return steps_.stopped(); }

 private:
  // Marks the object's null members, and those of the objects in it, as left out. SQLite does
  // this at every member it appends; once per object gives the same marks.
  static void remove_all_nulls(Node* object) {
    if (object->flags & kNullsRemoved) return;
    object->flags |= kNullsRemoved;
    for (u32 i = 2; i <= object->n; i += node_size(&object[i]) + 1) {
      if (object[i].type == kNull) object[i].flags |= kRemove;
      if (object[i].type == kObject) remove_all_nulls(&object[i]);
    }
  }

  static bool same_name(const Node& name, const char* key, u32 n_key) {
    return name.n == n_key && std::memcmp(name.u.text, key, n_key) == 0;
  }

  // The offset in target object `at` of the first member named `key`, or 0 for none (also when
  // stopped or out of memory).
  u32 find(u32 at, const char* key, u32 n_key) {
    Node* object = &target_.nodes()[at];
    const u64 budget = kScanNamesPerNode * object->n + kScanNamesExtra;
    if (object->names == 0 && object->scanned < (budget < kScannedMax ? budget : kScannedMax)) {
      for (u32 j = 1; j < object->n; j += node_size(&object[j + 1]) + 1) {
        ++object->scanned;
        if (steps_.over()) return 0;
        if (same_name(object[j], key, n_key)) return j;
      }
      return 0;
    }
    if (object->names == 0 && !index(at)) return 0;
    object = &target_.nodes()[at];
    const u32* table = slots_ + object->names;
    const u32 mask = table[-1];
    for (u32 s = static_cast<u32>(hash(key, n_key)) & mask;; s = (s + 1) & mask) {
      if (steps_.over()) return 0;
      u32 j = table[s];
      if (j == 0 || same_name(object[j], key, n_key)) return j;
    }
  }

  // Builds the name table of target object `at`: open addressing, at most half full, each name
  // at its first member. False when memory ran out or the limit was reached.
  bool index(u32 at) {
    if (!seeded_) {
      // Unknown to the peer, so that it cannot choose names that all land on one slot.
      sqlite3_randomness(sizeof seed_, &seed_);
      seeded_ = true;
    }
    const Node* object = &target_.nodes()[at];
    u32 members = 0;
    for (u32 j = 1; j < object->n; j += node_size(&object[j + 1]) + 1) ++members;
    u32 capacity = 16;
    while (capacity < 2 * u64{members}) capacity *= 2;
    const u64 needed = u64{used_} + 1 + capacity;
    if (needed > allocated_) {
      u64 grown = needed > 2 * u64{allocated_} ? needed : 2 * u64{allocated_};
      auto* p = static_cast<u32*>(sqlite3_realloc64(slots_, grown * sizeof(u32)));
      if (p == nullptr) {
        oom_ = true;
        return false;
      }
      slots_ = p;
      allocated_ = grown;
    }
    u32* table = slots_ + used_ + 1;
    table[-1] = capacity - 1;
    std::memset(table, 0, capacity * sizeof(u32));
    for (u32 j = 1; j < object->n; j += node_size(&object[j + 1]) + 1) {
      for (u32 s = static_cast<u32>(hash(object[j].u.text, object[j].n)) & (capacity - 1);;
           s = (s + 1) & (capacity - 1)) {
        if (steps_.over()) return false;
        if (table[s] == 0) {
          table[s] = j;
          break;
        }
        if (same_name(object[table[s]], object[j].u.text, object[j].n)) break;
      }
    }
    target_.nodes()[at].names = used_ + 1;
    used_ = static_cast<u32>(needed);
    return true;
  }

  u64 hash(const char* p, u32 n) const {
    constexpr u64 kMul = 0x9e3779b97f4a7c15ULL;
    u64 h = seed_ ^ (n * kMul);
    for (; n >= 8; p += 8, n -= 8) {
      u64 w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    u64 w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
  }

  Parse& target_;
  Steps& steps_;
  u32* slots_ = nullptr;  // name tables, each after a slot that holds its mask
  u64 used_ = 0;
  u64 allocated_ = 0;
  u64 seed_ = 0;
  bool seeded_ = false;
  bool oom_ = false;
};

// The output text, grown in SQLite's memory so that a request's memory budget counts it.
class Output {
 public:
  Output() = default;
  ~Output() { sqlite3_free(buf_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void append(const char* p, u64 n) {
    if (used_ + n > allocated_ && !grow(n)) return;
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void append(char c) { append(&c, 1); }
  // A comma unless the value is the first of its array or object.
  void separator() {
    if (used_ == 0 || oom_) return;
    char c = buf_[used_ - 1];
    if (c != '[' && c != '{') append(',');
  }
  bool oom() const { return oom_; }

  // Hands the text to SQLite as the call's JSON result.
  void result(sqlite3_context* ctx) {
    if (oom_) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    sqlite3_result_text64(ctx, buf_, used_, sqlite3_free, SQLITE_UTF8);
    buf_ = nullptr;
    sqlite3_result_subtype(ctx, kJsonSubtype);
  }

 private:
  bool grow(u64 n) {
    if (oom_) return false;
    u64 size = allocated_ * 2 > used_ + n ? allocated_ * 2 : used_ + n + 100;
    auto* p = static_cast<char*>(sqlite3_realloc64(buf_, size));
    if (p == nullptr) {
      oom_ = true;
      return false;
    }
    buf_ = p;
    allocated_ = size;
    return true;
  }

  char* buf_ = nullptr;
  u64 used_ = 0;
  u64 allocated_ = 0;
  bool oom_ = false;
};

void render(const Node* node, Output& out) {
  if (node->flags & kPatch) node = node->u.patch;
  switch (node->type) {
    case kTrue:
      out.append("true", 4);
      break;
    case kFalse:
      out.append("false", 5);
      break;
    case kString:
    case kReal:
    case kInt:
      out.append(node->u.text, node->n);
      break;
    case kArray: {
      out.append('[');
      for (u32 j = 1; j <= node->n; j += node_size(&node[j])) {
        if (node[j].flags & kRemove) continue;
        out.separator();
        render(&node[j], out);
      }
      out.append(']');
      break;
    }
    case kObject: {
      out.append('{');
      for (;;) {
        for (u32 j = 1; j <= node->n; j += 1 + node_size(&node[j + 1])) {
          if (node[j + 1].flags & kRemove) continue;
          out.separator();
          render(&node[j], out);
          out.append(':');
          render(&node[j + 1], out);
        }
        if ((node->flags & kAppend) == 0) break;
        node = &node[node->u.append];
      }
      out.append('}');
      break;
    }
    default:
      out.append("null", 4);
      break;
  }
}

// An argument's text, or nullptr: for NULL, SQLite's answer is NULL; for a value it could not
// turn into text, the out-of-memory error, where SQLite would answer NULL.
const char* text_of(sqlite3_context* ctx, sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (text == nullptr && sqlite3_value_type(v) != SQLITE_NULL) sqlite3_result_error_nomem(ctx);
  return text;
}

bool parse_argument(sqlite3_context* ctx, sqlite3_value* v, Parse& parse) {
  const char* text = text_of(ctx, v);
  if (text == nullptr) return false;
  if (parse.parse(text)) return true;
  if (parse.oom()) {
    sqlite3_result_error_nomem(ctx);
  } else {
    sqlite3_result_error(ctx, "malformed JSON", -1);
  }
  return false;
}

}  // namespace

void json_patch(sqlite3_context* ctx, sqlite3_value* target, sqlite3_value* patch,
                const CallLimit& limit) {
  Parse x;
  if (!parse_argument(ctx, target, x)) return;
  Parse y;
  if (!parse_argument(ctx, patch, y)) return;
  Steps steps(limit);
  Merge merge(x, steps);
  const Node* result = merge.apply(0, y.nodes());
  if (result == nullptr) {
    if (merge.stopped()) {
      sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    } else {
      sqlite3_result_error_nomem(ctx);
    }
    return;
  }
  Output out;
  render(result, out);
  out.result(ctx);
}

}  // namespace amberlode::detail
