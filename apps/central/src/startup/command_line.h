// The hub's command line. It takes no argument to run: "--help" (or "-h") and "--version" print
// their text on standard output and end the program with 0, anything else is refused on standard
// error with 2, in each case before anything starts (no log, lock, folder or child process).
// Main thread, first thing in main.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace central::command_line {

// The command's name as the person types it, in every text below.
inline constexpr std::string_view kCommand = "velmora-central";

enum class Request { Start, Help, Version, Refused };

struct Parsed {
  Request request = Request::Start;
  std::string refused;  // Refused: the first argument that is not an option of the hub, as given
};

// `args` without the program's name. "--help" wins over "--version"; one argument that is
// neither refuses the whole line, whatever else it holds.
Parsed parse(std::span<const char* const> args);

// Standard output's texts: the help (usage, what the program does, its options, its manual page)
// and the version line ("Velmora Central <version>"), each ending with a line feed.
std::string help_text();
std::string version_text();
// Standard error's text for a refused argument (control characters escaped), two lines.
std::string refusal_text(std::string_view argument);

// What main does with argv: nullopt to start the hub; otherwise the exit status, once the text
// went to `out` (help, version) or `err` (refusal).
std::optional<int> answer(int argc, const char* const* argv, std::FILE* out = stdout,
                          std::FILE* err = stderr);

}  // namespace central::command_line
