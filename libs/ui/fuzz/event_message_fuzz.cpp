// libFuzzer target for the reader of the page's event messages: whatever it accepts holds a
// node id and a known type, and the message written back from what was read reads the same.
// Built and run by scripts/fuzz; seeds in corpus/.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "event_message.h"

namespace {

bool same(const ui::detail::EventMessage& a, const ui::detail::EventMessage& b) {
  return a.node == b.node && a.type == b.type && a.value == b.value && a.key == b.key &&
         a.seq == b.seq && a.checked == b.checked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ui::detail::parse_event_message(text);
  if (!message) return 0;
  if (message->node == 0) std::abort();

  boost::json::object o;
  o["node"] = message->node;
  o["type"] = ui::event_type_name(message->type);
  o["value"] = message->value;
  o["key"] = message->key;
  if (message->seq != 0) o["seq"] = message->seq;
  if (message->checked) o["checked"] = *message->checked;
  auto again = ui::detail::parse_event_message(boost::json::serialize(o));
  if (!again || !same(*again, *message)) std::abort();
  return 0;
}
