// The boxed critical-error text that the hub writes to standard error when it cannot start (the
// database service is missing or does not answer). Plain text work; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace central {

// What the box advises: building the database service from the source workspace, or, for an
// installed package that lacks it, reinstalling the package.
enum class BannerAdvice { Build, Reinstall };

// The whole text, thirteen lines each ending with a line feed: a 64-column box holding the title,
// the advice and the first 60 characters (code points) of `error`.
std::string critical_banner(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

// Writes critical_banner(error, advice) to standard error. The caller ends the process afterwards.
void print_critical_banner(std::string_view error, BannerAdvice advice = BannerAdvice::Build);

}  // namespace central
