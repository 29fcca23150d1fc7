// RFC 3339 time texts in UTC: "2026-12-17T04:06:04.123+00:00"; the fraction only when it is not
// zero, in 3, 6 or 9 digits (the fewest that hold it exactly). Safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace platform {

std::string rfc3339_utc(std::chrono::system_clock::time_point instant);
std::string now_rfc3339();

}  // namespace platform
