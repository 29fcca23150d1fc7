// JSON text writer for records: keys in the order the caller writes them, strings escaped the
// way our files expect (", \, \b \t \n \f \r, other controls as \u00xx, everything else as UTF-8).
// Compact, or pretty with a two-space indent, ": " after keys, "[]" / "{}" for empty containers
// and no final line feed. A value type; one writer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Hands the escaped form of `text` (without the quotes) to `sink` in pieces: runs of bytes that
// need no escape, and escape sequences. For writers whose output is not one std::string.
template <typename Sink>
void escape_string(std::string_view text, Sink&& sink) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    if (i > run) sink(text.substr(run, i - run));
    run = i + 1;
    switch (u) {
      case '"':
        sink(std::string_view("\\\""));
        break;
      case '\\':
        sink(std::string_view("\\\\"));
        break;
      case '\b':
        sink(std::string_view("\\b"));
        break;
      case '\t':
        sink(std::string_view("\\t"));
        break;
      case '\n':
        sink(std::string_view("\\n"));
        break;
      case '\f':
        sink(std::string_view("\\f"));
        break;
      case '\r':
        sink(std::string_view("\\r"));
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xf]};
        sink(std::string_view(escape, 6));
      }
    }
  }
  if (text.size() > run) sink(text.substr(run));
}

// Appends `text` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void optional_string(const std::optional<std::string>& text);  // nullopt as null
  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // A number already formatted by the caller (written as is).
  void raw_number(std::string_view text);
  void string_list(const std::vector<std::string>& items);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool array;
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace platform::json
