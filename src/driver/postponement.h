// A day's pause in updating after a package could not be extracted.
#ifndef VELMORA_DRIVER_POSTPONEMENT_H_
#define VELMORA_DRIVER_POSTPONEMENT_H_

#include "run/settings.h"

namespace driver {

/// Step 3: true while the marker in the working folder is younger than the postponement
/// period; an old marker is removed.
bool check_postponement(const run::UpdaterSettings& settings);

/// Step 12: writes the marker after every extraction attempt failed; a failure is reported
/// and otherwise ignored.
void write_postponement_marker(const run::UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_POSTPONEMENT_H_
