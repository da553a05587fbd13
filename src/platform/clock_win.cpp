#include <windows.h>

#include <cstdio>

#include "platform/clock.h"

namespace platform {

std::string local_date_time(std::chrono::sys_seconds when) {
  // FILETIME counts 100 ns steps from 1601-01-01 UTC, 11644473600 s before 1970, and
  // SYSTEMTIME ends with the year 30827; beyond that the time cannot be shown.
  constexpr int64_t kFrom1601 = 11644473600LL;
  int64_t seconds = when.time_since_epoch().count();
  if (seconds < -kFrom1601 || seconds > 900000000000LL) return "?";
  int64_t ticks = (seconds + kFrom1601) * 10000000LL;
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // The time zone's rule for that date, summer time included, not today's offset.
  if (!FileTimeToSystemTime(&utc_file, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%02u/%02u/%04u %02u:%02u", local.wDay, local.wMonth,
                local.wYear, local.wHour, local.wMinute);
  return text;
}

}  // namespace platform
