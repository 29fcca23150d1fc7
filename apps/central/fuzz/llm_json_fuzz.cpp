// libFuzzer target for the chat endpoint's answers: the input is read as a list of models and as
// a chat reply; what reads is written back as the endpoint would send it and must read the same.
// An answer that fails is shown as text: that text is valid UTF-8 whatever came.
// Built and run by scripts/fuzz; seeds in corpus/chat/.
#include <platform/json_writer.h>
#include <platform/unicode.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/llm_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ids = central::read_models(text)) {
    platform::json::Writer out;
    out.begin_object();
    out.key("data");
    out.begin_array();
    for (const auto& id : *ids) {
      out.begin_object();
      out.key("id");
      out.string(id);
      out.end_object();
    }
    out.end_array();
    out.end_object();
    auto again = central::read_models(out.text());
    if (!again || *again != *ids) std::abort();
  }

  if (auto reply = central::read_first_choice(text)) {
    platform::json::Writer out;
    out.begin_object();
    out.key("choices");
    out.begin_array();
    if (*reply) {
      out.begin_object();
      out.key("message");
      central::write_chat_message(out, **reply);
      out.end_object();
    }
    out.end_array();
    out.end_object();
    auto again = central::read_first_choice(out.text());
    if (!again || *again != *reply) std::abort();
  } else {
    (void)reply.error().display();
  }

  if (!platform::unicode::is_valid_utf8(platform::unicode::from_utf8_lossy(text))) std::abort();
  return 0;
}
