// The market's wire format, apart from any I/O: the split of a base URL, the request head, the
// head/body split of a raw answer and the path segments of a package URL. The market client
// sends and reads with these; they take whatever bytes a server sends. Kept apart from the
// client's coroutines, which clang 14 cannot build with both the fuzzer's instrumentation and the
// function-type check: the fuzz target of these parsers needs neither the client nor the network.
// Thread rule: pure functions, safe from any thread.
#pragma once

#include <platform/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace central::market_client {

struct MarketError {
  enum class Kind { Network, Parse, Server } kind;
  std::string detail;    // French, shown to the person
  std::string original;  // the system's, reader's or server's own text behind it; may be empty
  // "Erreur réseau : …", "Erreur de parsing : …" or "Erreur serveur : …".
  std::string display() const;
  // For logs: the display text, then the original in parentheses.
  std::string log_text() const;
  bool operator==(const MarketError& o) const { return kind == o.kind && detail == o.detail; }
};

template <typename T>
using MarketResult = platform::Result<T, MarketError>;

// Where one request goes.
struct Target {
  std::string host;  // as written, brackets of an IPv6 literal kept; may be empty
  std::uint16_t port = 80;
  std::string path;  // from the first "/" after the host, query included; "/" when none
  bool operator==(const Target&) const = default;
};

// Splits "http://host:port/path". An optional "http://" prefix is removed; a port must be
// decimal 0..65535 with at most one leading "+" ("Port invalide dans URL: <host:port>"); the last
// ":" separates the port. Refused with a Network error as well: an "https://" URL (this client
// has no TLS and never sends in clear what was meant for TLS), userinfo ("@" before the path)
// and spaces or control characters anywhere (they would forge the request head).
MarketResult<Target> split_url(std::string_view url);

// The exact request bytes: "GET <path> HTTP/1.1", "Host: <host>" (no port), "Connection:
// close", an empty line, each line ended by CR LF.
std::string request_head(const Target& target);

// The body of a raw answer: everything after the first CR LF CR LF. Parse error without that
// separator; Server error "HTTP <status line>" when the first line of a non-empty head does not
// contain "200", its reason phrase given in French ("HTTP HTTP/1.1 404 Introuvable"; a line
// that is not a status line stays as it came). Header fields are not read (no Content-Length,
// no transfer coding).
MarketResult<std::string> parse_response(std::string_view raw);

// Where an answer's head ends.
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The value of the head's Content-Length field, when it has one that reads as a number. Only for
// progress and for sizing a buffer: the body still ends where the stream ends.
std::optional<std::uint64_t> content_length(std::string_view head);

// A path segment with every byte outside A-Z a-z 0-9 "-" "." "_" "~" written as %XX.
std::string encode_path_segment(std::string_view segment);

// parse_response for an answer the caller owns: the body is taken out of `raw` in place, so that
// a package is held once, not twice.
MarketResult<std::string> take_body(std::string raw);

}  // namespace central::market_client
