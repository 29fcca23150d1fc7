// libFuzzer target for the market's wire format: the input is taken as a raw answer, as a base
// URL and as a path segment, and each result is checked against what the input says it must be.
// Built and run by scripts/fuzz; seeds in corpus/market/.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/market_http.h"

namespace {

using central::market_client::MarketError;
namespace mc = central::market_client;

// The answer is split at its first separator, whether owned or viewed.
void check_answer(std::string_view raw) {
  auto body = mc::parse_response(raw);
  std::size_t separator = raw.find("\r\n\r\n");
  if (body) {
    if (separator == std::string_view::npos || *body != raw.substr(separator + 4)) std::abort();
  } else {
    bool no_separator = body.error().kind == MarketError::Kind::Parse;
    if (no_separator != (separator == std::string_view::npos)) std::abort();
    (void)body.error().display();
  }
  auto taken = mc::take_body(std::string(raw));
  if (static_cast<bool>(taken) != static_cast<bool>(body)) std::abort();
  if (taken ? *taken != *body : !(taken.error() == body.error())) std::abort();
}

// A URL that splits gives a head of exactly its four lines (nothing in it can add a header), and
// written back with its port it splits to the same target.
void check_url(std::string_view url) {
  auto target = mc::split_url(url);
  if (!target) return;
  std::string head = mc::request_head(*target);
  if (std::count(head.begin(), head.end(), '\n') != 4 || !head.starts_with("GET /") ||
      !head.ends_with("\r\n\r\n")) {
    std::abort();
  }
  auto again =
      mc::split_url("http://" + target->host + ":" + std::to_string(target->port) + target->path);
  if (!again || !(*again == *target)) std::abort();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An encoded segment holds only unreserved bytes and %XX, decodes to the input, and stays one
// path segment of a URL.
void check_segment(std::string_view segment) {
  std::string encoded = mc::encode_path_segment(segment);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) std::abort();
      int high = hex_digit(encoded[i + 1]);
      int low = hex_digit(encoded[i + 2]);
      if (high < 0 || low < 0) std::abort();
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || hex_digit(c) >= 0 || c == '-' ||
               c == '.' || c == '_' || c == '~') {
      decoded += c;
    } else {
      std::abort();
    }
  }
  if (decoded != segment) std::abort();
  auto target = mc::split_url("http://127.0.0.1:1/p/" + encoded);
  if (!target || target->path != "/p/" + encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_answer(text);
  check_url(text);
  check_segment(text);
  return 0;
}
