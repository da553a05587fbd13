// The installation steps of a run: extraction, move into place, cleanup and final check.
#ifndef VELMORA_INSTALL_INSTALL_STEPS_H_
#define VELMORA_INSTALL_INSTALL_STEPS_H_

#include <variant>

#include "driver/run_context.h"

/// Every extraction attempt failed; the pending failure is set, and the driver writes the
/// postponement marker and goes to the finish step.
struct ExtractionFailed {};
using ExtractionOutcome = std::variant<Proceed, Abort, ExtractionFailed>;

/// The move failed; the pending failure is set and the driver goes to the finish step.
struct MoveFailed {};
using MoveOutcome = std::variant<Proceed, Abort, MoveFailed>;

/// Step 11: extracts `ctx.package_name` into the staging folder, with retries.
ExtractionOutcome extract_package(RunContext& ctx, const UpdaterSettings& settings);

/// Step 13: write-permission probe, then moves the staging folder's files into the working
/// folder.
MoveOutcome move_into_place(RunContext& ctx, const UpdaterSettings& settings);

/// Step 14: removes the archive and any staging folder, and checks the application's main
/// files are present; true when they are.
bool cleanup_and_check(const RunContext& ctx, const UpdaterSettings& settings);

#endif  // VELMORA_INSTALL_INSTALL_STEPS_H_
