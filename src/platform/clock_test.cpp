#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace platform {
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
  EXPECT_EQ(set_clock(previous), &fixed);
  EXPECT_LT(std::chrono::abs(now() - std::chrono::system_clock::now()), 60s);
}

TEST(ClockTest, LocalDateTimeIsDayMonthYearHoursMinutes) {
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
  std::string previous = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_date_time(std::chrono::sys_seconds(1800000000s)),
            "15/01/2027 08:00");
  EXPECT_EQ(local_date_time(std::chrono::sys_seconds(1767225599s)),
            "31/12/2025 23:59");
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

}  // namespace platform
