// Placeholder until the installation lands.
#include "install/install_steps.h"

// Neither step touches the context or the settings: both answer Proceed at once, whatever they are
// given.
ExtractionOutcome extract_package(RunContext&, const UpdaterSettings&) { return Proceed{}; }
MoveOutcome move_into_place(RunContext&, const UpdaterSettings&) { return Proceed{}; }
void cleanup_and_check(const RunContext&, const UpdaterSettings&) {}
