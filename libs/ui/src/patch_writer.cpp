/*
 * Appends each patch operation as a JSON array to one string, in call order, until take() wraps
 * them into a batch. An operation returns at once while disabled; otherwise it calls begin(),
 * writes its arguments and closes with end(). The arguments are read by position, so their order
 * here must match the reader's, as in TestDom.
 */
#include "patch_writer.h"

#include <platform/json_writer.h>
#include <platform/unicode.h>

#include <algorithm>
#include <charconv>

namespace ui::detail {

// `op` is written without escaping, so it must be a plain name. A second operation turns
// `["reset"]` into `["reset"],["focus"`, which end() later closes.
void PatchWriter::begin(std::string_view op) {
  if (count_ > 0) out_ += ',';
  ++count_;
  out_ += "[\"";
  out_ += op;
  out_ += '"';
}

void PatchWriter::number(NodeId n) {
  // A 64-bit number has at most 20 digits, so 24 characters suffice and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_ += ',';
  out_.append(buf, end);
}

void PatchWriter::string(std::string_view s) {
  out_ += ',';
  // The page's transport wants valid UTF-8; texts from outside may not be.
  bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII is already valid UTF-8, so the full check runs only when some byte is 0x80 or above.
  if (ascii || platform::unicode::is_valid_utf8(s)) {
    platform::json::append_quoted(out_, s);
  } else {
    platform::json::append_quoted(out_, platform::unicode::from_utf8_lossy(s));
  }
}

void PatchWriter::reset() {
  if (!enabled_) return;
  begin("reset");
  end();
}

void PatchWriter::element(NodeId id, std::string_view tag) {
  if (!enabled_) return;
  begin("element");
  number(id);
  string(tag);
  end();
}

void PatchWriter::text(NodeId id, std::string_view content) {
  if (!enabled_) return;
  begin("text");
  number(id);
  string(content);
  end();
}

void PatchWriter::attr(NodeId id, std::string_view name, std::string_view value) {
  if (!enabled_) return;
  begin("attr");
  number(id);
  string(name);
  string(value);
  end();
}

void PatchWriter::rmattr(NodeId id, std::string_view name) {
  if (!enabled_) return;
  begin("rmattr");
  number(id);
  string(name);
  end();
}

// prop_value(7, "ab", 3) writes `["prop",7,"value","ab",3]`. TestDom skips such a patch when the
// field's own event number is above the last argument.
void PatchWriter::prop_value(NodeId id, std::string_view value, std::uint64_t seen) {
  if (!enabled_) return;
  begin("prop");
  number(id);
  string("value");
  string(value);
  number(seen);
  end();
}

void PatchWriter::prop_checked(NodeId id, bool on, std::uint64_t seen) {
  if (!enabled_) return;
  begin("prop");
  number(id);
  string("checked");
  // A bare JSON boolean, not a quoted string: TestDom accepts only a boolean for `checked`.
  out_ += on ? ",true" : ",false";
  number(seen);
  end();
}

void PatchWriter::settext(NodeId id, std::string_view content) {
  if (!enabled_) return;
  begin("settext");
  number(id);
  string(content);
  end();
}

// A `before` of 0 means at the end of the parent; TestDom reads it that way.
void PatchWriter::insert(NodeId parent, NodeId id, NodeId before) {
  if (!enabled_) return;
  begin("insert");
  number(parent);
  number(id);
  number(before);
  end();
}

void PatchWriter::remove(NodeId id) {
  if (!enabled_) return;
  begin("remove");
  number(id);
  end();
}

void PatchWriter::listen(NodeId id, EventType type) {
  if (!enabled_) return;
  begin("listen");
  number(id);
  string(event_type_name(type));
  end();
}

void PatchWriter::unlisten(NodeId id, EventType type) {
  if (!enabled_) return;
  begin("unlisten");
  number(id);
  string(event_type_name(type));
  end();
}

void PatchWriter::focus(NodeId id) {
  if (!enabled_) return;
  begin("focus");
  number(id);
  end();
}

// With nothing written this returns `[]`. The enabled state is kept, so writing can go on at once.
std::string PatchWriter::take() {
  std::string batch;
  batch.reserve(out_.size() + 2);
  batch += '[';
  batch += out_;
  batch += ']';
  out_.clear();
  count_ = 0;
  return batch;
}

}  // namespace ui::detail
