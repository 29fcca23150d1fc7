/*
 * Builds JSON text by appending to a string, either compact or indented by two spaces per level.
 * Each value first goes through before_value, which uses the stack of open containers and the
 * after_key_ flag to decide what separator is due. Calls must nest: every begin needs its end, and
 * every key exactly one value after it.
 */
#include <platform/json_writer.h>

#include <fmt/format.h>

namespace platform::json {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  escape_string(text, [&out](std::string_view piece) { out.append(piece); });
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// Puts the separator and line break owed before a value (or a key, inside an object).
void Writer::before_value() {
  // The key has already dealt with separator and indentation, so its value follows directly on the
  // same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({false});
}

void Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({true});
}

void Writer::end_array() {
  bool empty = stack_.back().empty;
  // Popped before the line break, so the bracket lines up with the level outside. An empty array
  // stays "[]" in both styles.
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::i64(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

// The text is written unquoted and as given, so it must already be a valid JSON number.
void Writer::raw_number(std::string_view text) {
  before_value();
  out_ += text;
}

void Writer::string_list(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& item : items) string(item);
  end_array();
}

}  // namespace platform::json
