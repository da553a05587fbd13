// The end of every run: start the installed application.
#ifndef VELMORA_LAUNCH_LAUNCH_H_
#define VELMORA_LAUNCH_LAUNCH_H_

#include <optional>
#include <string>

#include "run/run_context.h"

namespace launch {

/// Marks the support folder hidden and starts the application at `exe_path` without waiting
/// for it: through the command interpreter without a `failure` (directly, without
/// arguments, when `exe_path` holds a "%", which cmd would expand), directly with the
/// arguments "-no" and the failure's text (made platform::printable) with one. Returns how
/// the process must end:
/// 0 after a normal start, 1 after an error-mode start or when nothing exists at
/// `exe_path`, 101 when the hiding step cannot be started at all.
run::RunEnd launch_application(std::optional<std::string> failure, const std::string& exe_path,
                               const run::UpdaterSettings& settings);

}  // namespace launch

#endif  // VELMORA_LAUNCH_LAUNCH_H_
