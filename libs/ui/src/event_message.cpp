#include "event_message.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ui::detail {
namespace {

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
  if (node == nullptr) return std::nullopt;
  if (node->is_int64() && node->get_int64() > 0) {
    m.node = static_cast<NodeId>(node->get_int64());
  } else if (node->is_uint64() && node->get_uint64() > 0) {
    m.node = node->get_uint64();
  } else {
    return std::nullopt;
  }

  const boost::json::value* type = o.if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  std::string_view name(type->get_string().data(), type->get_string().size());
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
  return m;
}

}  // namespace ui::detail
