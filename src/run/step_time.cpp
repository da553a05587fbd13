/*
 * Turns a steady-clock duration into one line of seconds, rounded to three decimals, and passes it
 * to the console as a note.
 */
#include "run/step_time.h"

#include <cstdio>

#include "platform/console.h"

namespace run {

std::string step_time_text(std::string_view step, std::chrono::steady_clock::duration took) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", std::chrono::duration<double>(took).count());
  return "⏱ " + std::string(step) + ": " + secs + " s\n";
}

void note_step_time(std::string_view step, StepStart start) {
  platform::console::note(step_time_text(step, std::chrono::steady_clock::now() - start));
}

}  // namespace run
