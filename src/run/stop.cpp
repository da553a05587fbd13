/*
 * Writes a failure to standard error, then builds the LaunchInErrorMode stop that the failing step
 * returns.
 */
#include "run/stop.h"

#include "platform/console.h"

namespace run {

std::unexpected<Stop> fail_to_error_mode(std::string text) {
  platform::console::err(text + "\n");
  // Moved only now, after the line above has copied it.
  return stop(Stop::Kind::LaunchInErrorMode, std::move(text));
}

std::unexpected<Stop> fail_locally_to_error_mode(std::string text) {
  platform::console::err(text + "\n");
  // Built directly, since stop() has no way to set `local`.
  return std::unexpected(Stop{Stop::Kind::LaunchInErrorMode, std::move(text), /*local=*/true});
}

std::unexpected<Stop> fail_to_error_mode(std::string_view line, std::string text) {
  platform::console::err(std::string(line) + "\n");
  return stop(Stop::Kind::LaunchInErrorMode, std::move(text));
}

}  // namespace run
