#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {
Sleeper* g_sleeper = nullptr;
Clock* g_clock = nullptr;
}  // namespace

std::chrono::system_clock::time_point now() {
  return g_clock ? g_clock->now() : std::chrono::system_clock::now();
}

std::string format_local_time(const LocalTime& t) {
  int offset = std::abs(t.utc_offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.utc_offset_minutes < 0 ? '-' : '+',
                offset / 60, offset % 60);
  return buf;
}

void sleep_for(std::chrono::milliseconds duration) {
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
