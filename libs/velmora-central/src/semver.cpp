/*
 * Parses version texts by the Semantic Versioning rules and puts them in order. parse() cuts off
 * the build metadata, then the pre-release, and splits what is left into three numbers; compare()
 * relies on the checks made there. Numbers stay texts throughout, so a long one cannot overflow.
 */
#include "velmora/semver.h"

#include <algorithm>

namespace velmora::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Also true for an empty text, which is why is_numeric_field tests for that itself.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// "0" or digits without a leading zero.
bool is_numeric_field(std::string_view s) {
  return !s.empty() && all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `strict_numbers` (pre-release, not build metadata).
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool strict_numbers) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Refusing an empty part rules out a leading, trailing or doubled dot, as in "a..b".
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    // "01" fails here, while "01a" passes because it is not a number.
    if (strict_numbers && all_digits(part) && !is_numeric_field(part)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Numeric texts without leading zeros: the longer is the greater, else the bytes decide.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // "10" ranks above "9" because it is longer, although '1' sorts before '9'. This holds only
  // without leading zeros.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) return compare_numbers(a, b);
  // A numeric identifier ranks below one with letters: "1" comes before "alpha".
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The plus is looked for first because build metadata may contain a dash: "1.0.0+a-b" has no
  // pre-release. A second plus ends up in the build text and fails its character check.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::string* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view field = text.substr(0, dot);
    if (!is_numeric_field(field)) return std::nullopt;
    *fields[i] = std::string(field);
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

// The build metadata is not compared, so versions that differ only there rank as equal.
std::strong_ordering compare(const Version& a, const Version& b) {
  for (auto field : {&Version::major, &Version::minor, &Version::patch}) {
    if (auto c = compare_numbers(a.*field, b.*field); c != 0) return c;
  }
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: "alpha" comes before "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

bool is_greater(std::string_view candidate, std::string_view current) {
  const auto a = parse(candidate);
  const auto b = parse(current);
  // A text that does not parse, on either side, gives false.
  return a && b && compare(*a, *b) > 0;
}

}  // namespace velmora::semver
