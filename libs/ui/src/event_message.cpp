/*
 * Turns one JSON text from the page into an EventMessage, giving up at the first thing that does
 * not fit. The size and the JSON are checked first, then the required `node` and `type`, then the
 * optional members, whose defaults stay when they are absent.
 */
#include "event_message.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ui::detail {
namespace {

// A positive integer.
bool read_id(const boost::json::value& v, std::uint64_t& out) {
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so
  // both forms are read. 5.0 is a double and is refused.
  if (v.is_int64() && v.get_int64() > 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  if (v.is_uint64() && v.get_uint64() > 0) {
    out = v.get_uint64();
    return true;
  }
  return false;
}

// A missing member counts as success and leaves `out` untouched; a JSON null is present but not a
// string, so it is refused.
bool read_text(const boost::json::object& o, std::string_view name, std::string& out) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

std::optional<EventMessage> parse_event_message(std::string_view text) {
  if (text.size() > kMaxEventMessageBytes) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);  // refuses invalid UTF-8
  if (ec || !doc.is_object()) return std::nullopt;
  const boost::json::object& o = doc.get_object();

  EventMessage m;
  const boost::json::value* node = o.if_contains("node");
  if (node == nullptr || !read_id(*node, m.node)) return std::nullopt;

  const boost::json::value* type = o.if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  std::string_view name(type->get_string().data(), type->get_string().size());
  // Needed because m.type already holds Click by default and so cannot show whether a name
  // matched.
  bool known = false;
  for (EventType t :
       {EventType::Click, EventType::Input, EventType::KeyDown, EventType::MouseEnter}) {
    if (event_type_name(t) == name) {
      m.type = t;
      known = true;
    }
  }
  if (!known) return std::nullopt;

  if (!read_text(o, "value", m.value) || !read_text(o, "key", m.key)) return std::nullopt;
  // An absent `seq` leaves 0, while an explicit 0 is refused by read_id(), so 0 has one meaning
  // only.
  if (const boost::json::value* seq = o.if_contains("seq")) {
    if (!read_id(*seq, m.seq)) return std::nullopt;
  }
  if (const boost::json::value* checked = o.if_contains("checked")) {
    if (!checked->is_bool()) return std::nullopt;
    m.checked = checked->get_bool();
  }
  return m;
}

}  // namespace ui::detail
