#include <time.h>

#include <cstdio>

#include "platform/clock.h"

namespace platform {

std::string local_date_time(std::chrono::sys_seconds when) {
  time_t seconds = static_cast<time_t>(when.time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

}  // namespace platform
