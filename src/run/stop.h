// How a step of a run ends: with its value, or with the one stop that says how the run ends
// instead of going on to the next step.
#ifndef VELMORA_RUN_STOP_H_
#define VELMORA_RUN_STOP_H_

#include <expected>
#include <string>
#include <utility>

namespace run {

/// Why the run does not go on to its next step, and so how it ends.
struct Stop {
  enum class Kind {
    // The step cannot go on and has written its own lines: the application is launched at
    // once in error mode with `text`.
    LaunchInErrorMode,
    // The run ends without a launch; the entry point reports "Error: <text>".
    Fatal,
    // The new updater has been started in this one's place: the process ends at once with
    // status 0, and the lock is let go first so that the new updater finds the folder free.
    Restarted,
    // Nothing to install (the server's package is the installed one, another updater has
    // just installed it, or updating is postponed): the finish step launches the application.
    // `text` says which, for the run's log.
    UpToDate,
    // The package is not installed (it came short or long, its signature failed, the move
    // failed, or its files are not found after it): the pending failure says why, and the
    // finish step removes the package and launches the application.
    SkipInstallation,
    // Every extraction attempt failed: updating is postponed, then the finish step comes.
    Postpone,
  };
  Kind kind = Kind::Fatal;
  std::string text;  // LaunchInErrorMode: the text handed to the application; Fatal: why;
                     // UpToDate: why nothing is installed
};

/// What a step gives back: its value, or how the run ends instead.
template <typename T = void>
using StepResult = std::expected<T, Stop>;

/// The stop of the given kind, ready to return from a step.
inline std::unexpected<Stop> stop(Stop::Kind kind, std::string text = {}) {
  return std::unexpected(Stop{kind, std::move(text)});
}

/// A failure that launches the application in error mode: writes `text` and a line end to
/// standard error, where the user reads it, and returns the stop with the same text, which
/// the application receives.
std::unexpected<Stop> fail_to_error_mode(std::string text);

}  // namespace run

#endif  // VELMORA_RUN_STOP_H_
