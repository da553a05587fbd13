/*
 * Serves the time, its local form and the waits, each through a replaceable hook. now() and
 * sleep_for() look at the installed object on every call and use the system when there is none.
 * The local forms rest on zone_time(), which each platform supplies.
 */
#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {
// Neither pointer is owned: an installed object must outlive its use here.
Sleeper* g_sleeper = nullptr;
Clock* g_clock = nullptr;
}  // namespace

std::chrono::system_clock::time_point now() {
  return g_clock ? g_clock->now() : std::chrono::system_clock::now();
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds down before 1970 as well, so half a second before the epoch gives -1 and not 0.
  const sys_seconds at = floor<seconds>(when);
  if (auto t = zone_time(at)) return *t;
  // No zone rule for that moment: the UTC time, offset 0.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  LocalTime t;
  t.year = static_cast<int>(date.year());
  t.month = static_cast<int>(static_cast<unsigned>(date.month()));
  t.day = static_cast<int>(static_cast<unsigned>(date.day()));
  t.hour = static_cast<int>(time.hours().count());
  t.minute = static_cast<int>(time.minutes().count());
  t.second = static_cast<int>(time.seconds().count());
  return t;
}

std::string local_date_time(std::chrono::sys_seconds when) {
  auto t = zone_time(when);
  if (!t) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", t->day, t->month, t->year,
                t->hour, t->minute);
  return text;
}

std::string format_local_time(const LocalTime& t) {
  // The sign is printed apart from the figures: -30 gives "-00:30", where -30 / 60 alone would
  // lose it.
  int offset = std::abs(t.utc_offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.utc_offset_minutes < 0 ? '-' : '+',
                offset / 60, offset % 60);
  return buf;
}

void sleep_for(std::chrono::milliseconds duration) {
  // An installed sleeper is told of zero and negative waits too.
  if (g_sleeper) {
    g_sleeper->sleep(duration);
    return;
  }
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Sleeper* set_sleeper(Sleeper* sleeper) {
  Sleeper* previous = g_sleeper;
  g_sleeper = sleeper;
  return previous;
}

Clock* set_clock(Clock* clock) {
  Clock* previous = g_clock;
  g_clock = clock;
  return previous;
}

}  // namespace platform
