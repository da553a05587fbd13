// The run's step 3 (see driver/run.h) begins here: a package archive that an earlier run left in
// the working folder.
#ifndef VELMORA_DRIVER_LEFTOVER_PACKAGE_H_
#define VELMORA_DRIVER_LEFTOVER_PACKAGE_H_

#include "run/run_context.h"

namespace driver {

/// The run's step 3 (see driver/run.h) begins here: removes a package archive left by an earlier
/// run, when the application is there. A name that may not be a package (see
/// is_allowed_package_name) aborts the run first, with nothing deleted.
run::StepResult<> check_leftover_package(const run::RunContext& ctx,
                                         const run::UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_LEFTOVER_PACKAGE_H_
