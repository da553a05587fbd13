#include "platform/clock.h"

#include <thread>

namespace platform {
namespace {
Sleeper* g_sleeper = nullptr;
Clock* g_clock = nullptr;
}  // namespace

std::chrono::system_clock::time_point now() {
  return g_clock ? g_clock->now() : std::chrono::system_clock::now();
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
