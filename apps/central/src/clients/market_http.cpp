/*
 * Turns a URL into the bytes of a request and a raw answer into its body, without doing any I/O.
 * Going out, encode_path_segment makes ids fit for a path, split_url yields a Target and
 * request_head prints it. Coming back, parse_response and take_body both rely on body_offset for
 * the checks and differ only in whether the body is copied or kept in the caller's buffer.
 * Failures travel as MarketError values, whose French detail is shown while the original text is
 * kept beside it for logs.
 */
#include "clients/market_http.h"

#include <platform/tcp_probe.h>
#include <platform/unicode.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "error_texts.h"

namespace central::market_client {

using platform::err;

namespace {

MarketError network(std::string detail) { return {MarketError::Kind::Network, std::move(detail)}; }

}  // namespace

std::string MarketError::display() const {
  switch (kind) {
    case Kind::Network:
      return "Erreur réseau : " + detail;
    case Kind::Parse:
      return "Erreur de parsing : " + detail;
    default:
      return "Erreur serveur : " + detail;
  }
}

std::string MarketError::log_text() const {
  return error_texts::with_original(display(), original);
}

MarketResult<Target> split_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative
        // and pass for a control character.
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
      })) {
    return err(network("URL invalide (espace ou caractère de contrôle)"));
  }
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.starts_with("https://")) {
    return err(network("https non pris en charge (client HTTP sans TLS)"));
  }
  std::size_t slash = url.find('/');
  std::string_view host_port = url.substr(0, slash);
  Target out;
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // Never echoed: what stands before "@" may be a password.
  if (host_port.find('@') != std::string_view::npos) {
    return err(network("identifiants interdits dans l'URL"));
  }
  // The last colon, so that "[::1]:8080" gives the host "[::1]" and the port 8080 rather than a
  // cut inside the brackets.
  std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(host_port);
    return out;
  }
  auto port = platform::net::parse_port(host_port.substr(colon + 1));
  if (!port) return err(network(fmt::format("Port invalide dans URL: {}", host_port)));
  out.host = std::string(host_port.substr(0, colon));
  out.port = *port;
  return out;
}

// Host and path go in unescaped, so the target must come from split_url, which refuses the CR and
// LF that could add header lines. "Connection: close" asks the server to end the stream, which is
// what marks the end of the body.
std::string request_head(const Target& target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target.path,
                     target.host);
}

namespace {

// "HTTP/1.1 404 Not Found" as "HTTP/1.1 404 Introuvable"; a line of another shape as it is.
std::string french_status(std::string_view line) {
  // In "HTTP/1.1 404 Not Found" the space is at 8, the code at 9 to 11 and the next space at 12.
  // The size test guarantees three characters for the code; "HTTP/1.1 404" with no reason just
  // passes.
  const std::size_t space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos || line.size() < space + 4) {
    return std::string(line);
  }
  std::string_view code = line.substr(space + 1, 3);
  // A longer code such as "4040" is not cut down to its first three digits.
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::string(line);
  int status = 0;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return std::string(line);
    status = status * 10 + (ch - '0');
  }
  return fmt::format("{} {} {}", line.substr(0, space), code, error_texts::http_reason(status));
}

// Where the body of a raw answer begins, once its head has passed the checks of parse_response.
MarketResult<std::size_t> body_offset(std::string_view raw) {
  // The first separator ends the head, so the same four bytes inside a package are left alone.
  std::size_t end = raw.find(kHeadEnd);
  if (end == std::string_view::npos) {
    return err(MarketError{MarketError::Kind::Parse,
                           "Réponse HTTP invalide (séparateur header/body manquant)"});
  }
  // Lossy because the status line may end up in an error text. The replacement can change lengths,
  // so the offset returned below is counted in `raw`, never in `head`.
  std::string head = platform::unicode::from_utf8_lossy(raw.substr(0, end));
  if (!head.empty()) {
    std::string_view status = head;
    // Cut at LF, then a CR is dropped, so a status line ended by a bare LF is read too.
    status = status.substr(0, status.find('\n'));
    if (status.ends_with('\r')) status.remove_suffix(1);
    // A text search, as the server is only ever asked for 200: no status code is parsed.
    if (status.find("200") == std::string_view::npos) {
      return err(MarketError{MarketError::Kind::Server,
                             fmt::format("HTTP {}", french_status(status)),
                             fmt::format("HTTP {}", status)});
    }
  }
  return end + kHeadEnd.size();
}

}  // namespace

MarketResult<std::string> parse_response(std::string_view raw) {
  auto offset = body_offset(raw);
  if (!offset) return err(std::move(offset).error());
  return std::string(raw.substr(*offset));
}

MarketResult<std::string> take_body(std::string raw) {
  auto offset = body_offset(raw);
  if (!offset) return err(std::move(offset).error());
  raw.erase(0, *offset);
  return raw;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  // Starting at the first CR LF skips the status line; a head without one has no fields and gives
  // none.
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    line += 2;
    std::size_t end = std::min(head.find("\r\n", line), head.size());
    std::string_view field = head.substr(line, end - line);
    // The size test comes first because std::equal reads as many characters of the field as the
    // name has. Only the field's letters are lowered, so kName must stay in lower case.
    if (field.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), field.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      field.remove_prefix(kName.size());
      while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) {
        field.remove_prefix(1);
      }
      while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
        field.remove_suffix(1);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
      // The whole value must be digits that fit 64 bits: " 42 " gives 42, while "42, 42", an empty
      // value or an overflow gives none. The first matching field decides.
      if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
      return value;
    }
    line = end < head.size() ? end : std::string_view::npos;
  }
  return std::nullopt;
}

// A "/" becomes %2F and so cannot start another segment, "%" becomes %25, and "é" in UTF-8 becomes
// %C3%A9.
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace central::market_client
