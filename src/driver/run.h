// One run of the updater, from the banner to the launch.
#ifndef VELMORA_DRIVER_RUN_H_
#define VELMORA_DRIVER_RUN_H_

#include <expected>
#include <string>
#include <vector>

#include "driver/identity.h"
#include "run/run_context.h"
#include "run/settings.h"

namespace driver {

/// Walks the run's steps. Returns how the process must end, or why the run ends without a
/// launch (a Fatal stop).
std::expected<run::RunEnd, std::string> run_sequence(const std::vector<std::string>& args,
                                                     const run::UpdaterSettings& settings,
                                                     const OwnPathSource& own_path);

/// The entry point's work: runs the sequence and turns a Fatal end into "Error: ..." on
/// standard error and status 1. Returns the process exit status.
int run_main(const std::vector<std::string>& args, const run::UpdaterSettings& settings,
             const OwnPathSource& own_path);

}  // namespace driver

#endif  // VELMORA_DRIVER_RUN_H_
