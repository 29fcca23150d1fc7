// Service versions as SemVer 2.0 defines them: parsing of "MAJOR.MINOR.PATCH[-pre][+build]" and
// the precedence between two versions (numeric fields compared as numbers, a pre-release below
// its release, pre-release identifiers compared one by one, build metadata ignored). The market
// compares versions only this way, so a catalogue can never offer an older package as an update.
// Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::semver {

struct Version {
  // Digit texts without leading zeros, of any length: numbers beyond 64 bits still compare.
  std::string major, minor, patch;
  std::vector<std::string> pre_release;  // empty: a release
  std::string build;                     // kept as written; no part of the precedence
};

// The version `text` spells, exactly as SemVer 2.0's grammar has it (no "v", no blanks, no
// leading zeros in numeric fields or numeric pre-release identifiers), or none.
std::optional<Version> parse(std::string_view text);

// Precedence: equal for versions that differ only in build metadata.
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `candidate` has greater precedence than `current`; false when either does not parse.
bool is_greater(std::string_view candidate, std::string_view current);

}  // namespace velmora::semver
