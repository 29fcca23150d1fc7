// The boxed critical-error text that the hub writes to standard error when it cannot start (the
// database service is missing, does not answer, or belongs to another account). Plain text work;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace central {

// What the box advises: building the database service from the source workspace, or, for an
// installed package that lacks it, reinstalling the package; or, when the database service at
// the hub's address is another account's, leaving it alone for another address.
enum class BannerAdvice { Build, Reinstall, OtherAccount };

// The whole text, each line ending with a line feed: a 64-column box holding the title, the
// advice and the first 60 characters (code points) of `error` (thirteen lines). With
// OtherAccount, `error` is the whole headline, broken between words into lines of 60.
std::string critical_banner(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

// Writes critical_banner(error, advice) to standard error. The caller ends the process afterwards.
void print_critical_banner(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

}  // namespace central
