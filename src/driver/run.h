// One run of the updater, from the banner to the launch.
#ifndef VELMORA_DRIVER_RUN_H_
#define VELMORA_DRIVER_RUN_H_

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "driver/identity.h"
#include "driver/run_context.h"
#include "driver/settings.h"
#include "platform/fs.h"

namespace driver {

/// Steps 5 to 9 on one FTP session: the self-update, the package folder, the download and,
/// with a signing key, the package's signature. On Proceed, `local_file` is the downloaded
/// package when it is to be installed (open, for a signed one), `ctx.up_to_date` says that
/// nothing new was there, and `ctx.package_broken` that the package is not to be extracted;
/// `restarted` says that a new updater was started and this process must end. The run's own
/// road, reached from outside only by the download benchmark, so that it times this one.
StepOutcome retrieve_package(RunContext& ctx, const UpdaterSettings& settings,
                             const OwnPathSource& own_path,
                             std::optional<platform::File>& local_file, bool& restarted);

/// Walks the run's steps. Returns how the process must end, or the Fatal error that ends
/// the run without a launch.
std::expected<RunEnd, Fatal> run_sequence(const std::vector<std::string>& args,
                                          const UpdaterSettings& settings,
                                          const OwnPathSource& own_path);

/// The entry point's work: runs the sequence and turns a Fatal end into "Error: ..." on
/// standard error and status 1. Returns the process exit status.
int run_main(const std::vector<std::string>& args, const UpdaterSettings& settings,
             const OwnPathSource& own_path);

}  // namespace driver

#endif  // VELMORA_DRIVER_RUN_H_
