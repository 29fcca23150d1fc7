/*
 * Writes system-clock instants as RFC 3339 text in UTC, with no fraction for whole seconds and
 * otherwise the shortest of 3, 6 or 9 digits that loses no nanoseconds.
 */
#include <platform/time.h>

#include <fmt/format.h>

namespace platform {

std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {  // before 1970: floor, so the fraction stays positive
    // For 1.5 s before 1970 the division gives -1 and -500,000,000; this turns them into -2 and
    // 500,000,000.
    frac += 1'000'000'000;
    --secs;
  }
  sys_days day = floor<days>(sys_seconds{seconds{secs}});
  year_month_day ymd{day};
  hh_mm_ss hms{seconds{secs} - day.time_since_epoch()};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // 250,000,000 ns gives ".250", while 1,500 ns needs all nine digits, ".000001500".
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace platform
