#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {

TEST(ClockTest, LocalTimeIsShownWithItsOffset) {
  struct Case {
    LocalTime t;
    const char* shown;
  } cases[] = {
      {{2026, 12, 17, 16, 39, 52, 60}, "2026-12-17 16:39:52 +01:00"},
      {{2027, 1, 2, 3, 4, 5, 0}, "2027-01-02 03:04:05 +00:00"},
      {{2026, 7, 1, 8, 0, 0, -270}, "2026-07-01 08:00:00 -04:30"},
      {{2026, 3, 9, 23, 59, 59, 345}, "2026-03-09 23:59:59 +05:45"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_local_time(c.t), c.shown);
}

// Whatever the machine's zone: the local time less its offset is the UTC time of the moment.
TEST(ClockTest, LocalTimeLessItsOffsetIsUtc) {
  using namespace std::chrono;
  sys_seconds moment = sys_days{year{2026} / 12 / 17} + hours{15} + minutes{39} + seconds{52};
  LocalTime t = local_time(moment);
  EXPECT_LE(std::abs(t.utc_offset_minutes), 14 * 60);
  sys_seconds shown = sys_days{year{t.year} / t.month / t.day} + hours{t.hour} +
                      minutes{t.minute} + seconds{t.second};
  EXPECT_EQ(shown - minutes{t.utc_offset_minutes}, moment);
}

}  // namespace platform
