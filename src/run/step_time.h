// How long the steps of a run took, for the run's log: the console does not show it, but the
// vendor's support asks first where a slow or failed update spent its time.
#ifndef VELMORA_RUN_STEP_TIME_H_
#define VELMORA_RUN_STEP_TIME_H_

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

namespace run {

using StepStart = std::chrono::steady_clock::time_point;
inline StepStart step_start() { return std::chrono::steady_clock::now(); }

/// "⏱ descarga: 1.234 s".
std::string step_time_text(std::string_view step, std::chrono::steady_clock::duration took);

/// Notes in the run's log, not on the console, how long `step` took since `start`.
void note_step_time(std::string_view step, StepStart start);

/// Does `work` and notes how long it took as `step`; returns what `work` returned.
template <typename Work>
auto timed(std::string_view step, Work&& work) {
  StepStart start = step_start();
  if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
    work();
    note_step_time(step, start);
  } else {
    auto result = work();
    note_step_time(step, start);
    return result;
  }
}

}  // namespace run

#endif  // VELMORA_RUN_STEP_TIME_H_
