#include <windows.h>

#include <cstdio>

#include "platform/clock.h"

namespace platform {

namespace {

// FILETIME counts 100 ns ticks since 1601; the system clock counts since 1970.
constexpr int64_t kEpochDifferenceTicks = 116444736000000000LL;

int64_t ticks_of(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

LocalTime local_time(std::chrono::system_clock::time_point when) {
  int64_t ticks =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count() *
          10000000 +
      kEpochDifferenceTicks;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&ft, &utc);
  // The zone's rule for that moment, summer time included; without one, UTC.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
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
