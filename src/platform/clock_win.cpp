#include <windows.h>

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

}  // namespace platform
