/*
 * Supplies the salon with its clock and its chat client factory. A HomeEnvironment found in the
 * context replaces the defaults field by field, so a provider may set just one of them.
 */
#include "services/home/home_environment.h"

#include <time.h>

namespace central::services::home {

LocalTime machine_local_now() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  // localtime_r alone may keep a zone read once; tzset follows a changed TZ.
  ::tzset();
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return LocalTime(now.time_since_epoch());
  // Shifts the UTC instant by the zone's offset: 10:00 UTC with an offset of 7200 seconds becomes
  // 12:00.
  return LocalTime(now.time_since_epoch() + std::chrono::seconds(local.tm_gmtoff));
}

int hour_of(LocalTime t) {
  // Flooring to the day, unlike truncation, keeps the remainder non-negative before 1970 as well,
  // so the hour stays within 0 to 23.
  const auto since_midnight = t - std::chrono::floor<std::chrono::days>(t);
  return static_cast<int>(std::chrono::floor<std::chrono::hours>(since_midnight).count());
}

HomeEnvironment use_home_environment(ui::Scope& cx) {
  HomeEnvironment env;
  if (const HomeEnvironment* provided = cx.try_context<HomeEnvironment>()) env = *provided;
  if (!env.local_now) env.local_now = machine_local_now;
  if (!env.make_client) env.make_client = [] { return LlmClient(); };
  return env;
}

}  // namespace central::services::home
