// The system clock and the run's waits.
//
// Every wait of the run is a sleep of the one thread. Tests install a Sleeper to see which
// waits a run asked for without spending them, and a Clock to set the time a run sees.
#ifndef VELMORA_PLATFORM_CLOCK_H_
#define VELMORA_PLATFORM_CLOCK_H_

#include <chrono>
#include <optional>
#include <string>

namespace platform {

/// The time now (or the installed Clock's).
std::chrono::system_clock::time_point now();

/// A moment as the local clock shows it, and how far that clock was from UTC then.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int utc_offset_minutes = 0;  // east of Greenwich positive: +60 in Madrid in winter
};
LocalTime local_time(std::chrono::system_clock::time_point when);
/// `when` by the machine's zone rule for that moment (summer time included); nothing for a
/// time the system cannot show. What local_time and local_date_time are made of.
std::optional<LocalTime> zone_time(std::chrono::sys_seconds when);
/// "2026-12-17 16:39:52 +01:00".
std::string format_local_time(const LocalTime& t);

/// Blocks the calling thread for `duration` (or hands the wait to the installed Sleeper).
void sleep_for(std::chrono::milliseconds duration);

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
/// Installs a sleeper (nullptr restores real sleeping); returns the previous one.
Sleeper* set_sleeper(Sleeper* sleeper);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};
/// Installs a clock (nullptr restores the system's); returns the previous one.
Clock* set_clock(Clock* clock);

/// `when` in the machine's local time, as people here write it: "dd/mm/aaaa hh:mm" (the
/// minutes as they stand, seconds dropped); "?" for a time the system cannot show. In whole
/// seconds, so that any time a signature may name fits.
std::string local_date_time(std::chrono::sys_seconds when);

}  // namespace platform

#endif  // VELMORA_PLATFORM_CLOCK_H_
