/*
 * Breaks a moment into local fields with localtime_r, which applies the zone's rule for that date.
 */
#include <time.h>

#include "platform/clock.h"

namespace platform {

std::optional<LocalTime> zone_time(std::chrono::sys_seconds when) {
  time_t seconds = static_cast<time_t>(when.time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  LocalTime t;
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 become 2026 and 12.
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.utc_offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
  return t;
}

}  // namespace platform
