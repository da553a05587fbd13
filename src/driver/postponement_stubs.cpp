// Placeholder until the postponement marker lands.
#include "driver/postponement.h"

bool check_postponement(const UpdaterSettings&) { return false; }
void write_postponement_marker(const UpdaterSettings&) {}
