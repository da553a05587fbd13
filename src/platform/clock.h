// The system clock and the run's waits.
//
// Every wait of the run is a sleep of the one thread. Tests install a Sleeper to see which
// waits a run asked for without spending them.
#ifndef VELMORA_PLATFORM_CLOCK_H_
#define VELMORA_PLATFORM_CLOCK_H_

#include <chrono>

namespace platform {

std::chrono::system_clock::time_point now();

/// Blocks the calling thread for `duration` (or hands the wait to the installed Sleeper).
void sleep_for(std::chrono::milliseconds duration);

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
/// Installs a sleeper (nullptr restores real sleeping); returns the previous one.
Sleeper* set_sleeper(Sleeper* sleeper);

}  // namespace platform

#endif  // VELMORA_PLATFORM_CLOCK_H_
