// A day's pause in updating after a package could not be extracted.
#ifndef VELMORA_DRIVER_POSTPONEMENT_H_
#define VELMORA_DRIVER_POSTPONEMENT_H_

#include "run/settings.h"
#include "run/stop.h"

namespace driver {

/// The run's step 1 (see driver/run.h) ends here: while the marker in the working folder is younger
/// than the postponement period, says so and stops the run before updating (NotYet: the application
/// starts as it is); an old marker is removed.
run::StepResult<> check_postponement(const run::UpdaterSettings& settings);

/// The end of the run's step 4 (see driver/run.h): writes the marker after every extraction attempt
/// failed; a failure is reported and otherwise ignored.
void write_postponement_marker(const run::UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_POSTPONEMENT_H_
