// The critical-error text of a hub that cannot start (the database service is missing, does not
// answer, or belongs to another account): the boxed form written to standard error, and the same
// words as plain parts for a message window. Plain text work; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace central {

// What the text advises: building the database service from the source workspace, or, for an
// installed package that lacks it, reinstalling the package; or, when the database service at
// the hub's address is another account's or not the hub's own, leaving it alone for another
// address; freeing ports for the database service (Ports); starting again after a database
// service that did not answer (Start); mending the profile store central.db (Profiles); ending
// the program that holds the hub's lock (Lock). With OtherAccount and Lock the error is the
// summary.
enum class BannerAdvice { Build, Reinstall, OtherAccount, Ports, Start, Profiles, Lock };

// The words of the text, each line of `advice` as the box shows it.
struct CriticalText {
  std::string title;    // "VELMORA CENTRAL - ERREUR CRITIQUE"
  std::string summary;  // "Dépendances ou Amberlode manquants."…, or the whole error
  std::string error;    // as given, whole; empty when it is the summary
  std::vector<std::string> advice;
};
CriticalText critical_text(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

// `text` (valid UTF-8) in lines of `width` characters (code points), the last one shorter, nothing
// of it left out: the first line is the text's first `width` characters as the box has always
// shown them, and a path goes on whole on the next lines. Empty text: one empty line.
std::vector<std::string> wrap_lines(std::string_view text, std::size_t width);

// `text` in lines of at most `width` characters, broken between words (a longer word is cut).
std::vector<std::string> word_lines(std::string_view text, std::size_t width);

// The boxed text, each line ending with a line feed: a 64-column box holding the title, the
// summary, the error wrapped to lines of 60 characters and the advice. With OtherAccount and Lock
// the summary is the error, broken between words, and there is no error part.
std::string critical_banner(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

// Writes critical_banner(error, advice) to standard error. The caller ends the process afterwards.
void print_critical_banner(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

}  // namespace central
