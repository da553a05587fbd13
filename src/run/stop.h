// How a step of a run ends: with its value, or with the one stop that says how the run ends
// instead of going on to the next step.
#ifndef VELMORA_RUN_STOP_H_
#define VELMORA_RUN_STOP_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace run {

/// Why the run does not go on to its next step, and so how it ends. Each kind has one
/// meaning; the driver (driver/run.cpp) is the one place that turns a stop into the run's end
/// and decides the text the application is launched with.
struct Stop {
  enum class Kind {
    // The step cannot go on and has written its own lines: the application is launched at
    // once in error mode with `text`, with no finish step.
    LaunchInErrorMode,
    // The run ends without a launch; the entry point reports "Error: <text>".
    Fatal,
    // The new updater has been started in this one's place: the process ends at once with
    // status 0, and the lock is let go first so that the new updater finds the folder free.
    Restarted,
    // Nothing new to install: the server's package is the one installed. `text` says so,
    // for the run's log; the finish step launches the application.
    UpToDate,
    // Updating waits: a postponement is in effect, or a release in stages has not reached
    // this machine's group yet. Nothing is fetched; `text`, for the run's log, says which
    // (empty for the release in stages, whose own line said it); the finish step launches
    // the application as it is.
    NotYet,
    // The package is not installed (it came short or long, its signature failed, the move
    // failed): `text` says why and is the text the application receives; the finish step
    // removes the package and launches the application.
    SkipInstallation,
    // The package's files were moved, but the application's main files are not found after
    // the move: its signature is not recorded, and the finish step launches the application
    // with the failure pending from before, if any (`text` is empty).
    NotFoundAfterMove,
    // Every extraction attempt failed: updating is postponed, then the finish step comes;
    // `text` says why and is the text the application receives.
    Postpone,
  };
  Kind kind = Kind::Fatal;
  std::string text;  // what it means depends on the kind, above
  // The working folder failed, not the server: another source would fare no better.
  bool local = false;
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

/// The same for a failure of the working folder (a package file it refuses): fetching from
/// another source would change nothing.
std::unexpected<Stop> fail_locally_to_error_mode(std::string text);

/// The same where the line the user reads says more than the text the application receives:
/// writes `line` and a line end to standard error, and returns the stop with `text`.
std::unexpected<Stop> fail_to_error_mode(std::string_view line, std::string text);

}  // namespace run

#endif  // VELMORA_RUN_STOP_H_
