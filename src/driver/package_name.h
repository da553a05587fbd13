// Which names the run may use for the local package file. The package is written under
// that name in the working folder, and a leftover of it is deleted there, so a careless
// argument ("tarvion.exe") or a crafted listing line ("tarvion/../../victim.txt") must
// never make the run write or delete anything but its own package.
#ifndef VELMORA_DRIVER_PACKAGE_NAME_H_
#define VELMORA_DRIVER_PACKAGE_NAME_H_

#include <string>
#include <string_view>

#include "driver/run_context.h"

/// Whether `name` may be the local package file: a plain file name directly in the working
/// folder (not empty; no "/" or "\", no ":" and so no drive or stream, no ".."), and none of
/// the files the run itself keeps there: the application's executable, the updater's own
/// file and its self-update companions, the support folder, the postponement marker, the
/// write-test file, the staging folder and the move's backup folder. Names are compared as
/// Windows compares them: in any letter case, trailing dots and spaces ignored.
bool is_allowed_package_name(std::string_view name, const RunContext& ctx,
                             const UpdaterSettings& settings);

/// The check as a step: Proceed for an allowed name; otherwise writes the refusal, which
/// names it, to standard error and returns Abort with it.
StepOutcome check_package_name(const std::string& name, const RunContext& ctx,
                               const UpdaterSettings& settings);

#endif  // VELMORA_DRIVER_PACKAGE_NAME_H_
