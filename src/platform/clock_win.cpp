#include <windows.h>

#include "platform/clock.h"

namespace platform {

namespace {

int64_t ticks_of(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

std::optional<LocalTime> zone_time(std::chrono::sys_seconds when) {
  // FILETIME counts 100 ns steps from 1601-01-01 UTC, 11644473600 s before 1970, and
  // SYSTEMTIME ends with the year 30827; beyond that the time cannot be shown.
  constexpr int64_t kFrom1601 = 11644473600LL;
  int64_t seconds = when.time_since_epoch().count();
  if (seconds < -kFrom1601 || seconds > 900000000000LL) return std::nullopt;
  int64_t ticks = (seconds + kFrom1601) * 10000000LL;
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // The time zone's rule for that date, summer time included, not today's offset.
  if (!FileTimeToSystemTime(&utc_file, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return std::nullopt;
  LocalTime t;
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  t.utc_offset_minutes = static_cast<int>((ticks_of(local) - ticks_of(utc)) / 600000000);
  return t;
}

}  // namespace platform
