#include <time.h>

#include <cstdio>

#include "platform/clock.h"

namespace platform {

LocalTime local_time(std::chrono::system_clock::time_point when) {
  time_t secs = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  if (!localtime_r(&secs, &local)) gmtime_r(&secs, &local);  // no zone known: UTC, offset 0
  LocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.utc_offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
  return t;
}

std::string local_date_time(std::chrono::sys_seconds when) {
  time_t seconds = static_cast<time_t>(when.time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

}  // namespace platform
