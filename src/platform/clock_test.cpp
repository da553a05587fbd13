/*
 * Checks the formatting of local times, the conversion from UTC and the replaceable clock. The
 * machine's zone is unknown, so the tests compare fixed fields, relations or the shape of the
 * text; exact figures are expected only where the zone is set to UTC first.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace platform {

TEST(ClockTest, LocalTimeIsShownWithItsOffset) {
  struct Case {
    LocalTime t;
    // The last field is the offset in minutes: -270 must show as -04:30 and 345 as +05:45, so both
    // the sign and the odd minutes are covered.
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
  // In a zone at +60 the local time is 16:39:52, and taking 60 minutes off gives 15:39:52 again.
  EXPECT_EQ(shown - minutes{t.utc_offset_minutes}, moment);
}

namespace {

using namespace std::chrono_literals;

class FixedClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return at; }
  std::chrono::system_clock::time_point at;
};

}  // namespace

TEST(ClockTest, AnInstalledClockIsTheRunsTime) {
  FixedClock fixed;
  fixed.at = std::chrono::system_clock::time_point(1800000000s);
  Clock* previous = set_clock(&fixed);
  EXPECT_EQ(now(), fixed.at);
  // Puts the former clock back and checks that the setter hands out the one it replaces; it must
  // happen before the local object dies.
  EXPECT_EQ(set_clock(previous), &fixed);
  // The two clock readings are taken at different moments, hence a tolerance instead of equality.
  EXPECT_LT(std::chrono::abs(now() - std::chrono::system_clock::now()), 60s);
}

TEST(ClockTest, LocalDateTimeIsDayMonthYearHoursMinutes) {
  // Only the shape is checked, since the figures depend on the zone.
  const std::regex form("[0-3][0-9]/[01][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]");
  for (int64_t seconds : {0LL, 1800000000LL, 1767225599LL, 4102444800LL}) {
    SCOPED_TRACE(seconds);
    std::string text = local_date_time(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    EXPECT_TRUE(std::regex_match(text, form)) << text;
  }
  // Far beyond any calendar the system keeps: a stand-in, not garbage or a crash.
  EXPECT_EQ(local_date_time(std::chrono::sys_seconds(std::chrono::seconds(999999999999999999LL))),
            "?");
#ifndef _WIN32
  // In UTC the figures are the instant's own (Windows takes its zone from the system).
  const char* saved = std::getenv("TZ");
  // Copied, because setenv may invalidate the text that getenv returned.
  std::string previous = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_date_time(std::chrono::sys_seconds(1800000000s)),
            "15/01/2027 08:00");
  // The instant is 23:59:59, so the seconds are dropped and not rounded up into the next year.
  EXPECT_EQ(local_date_time(std::chrono::sys_seconds(1767225599s)),
            "31/12/2025 23:59");
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

}  // namespace platform
