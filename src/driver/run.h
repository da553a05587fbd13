// One run of the updater, from the banner to the launch.
#ifndef VELMORA_DRIVER_RUN_H_
#define VELMORA_DRIVER_RUN_H_

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "driver/identity.h"
#include "driver/run_log.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/settings.h"
#include "run/stop.h"

namespace driver {

/// What steps 5 to 9 bring back for the installation.
struct FetchedPackage {
  /// The package's file as the download left it open. A package checked against its
  /// signature stays open, guarded, until its extraction has read it through this handle.
  platform::File file;
  /// With the vendor's key: the package's signature as received, recorded once installed.
  std::string signature;
  /// The delta road fetched only the changed entries and staged them already: no file
  /// came, and steps 10 and 11 are done.
  bool staged = false;
  /// ... and none had changed: the staging folder is empty and there is nothing to move.
  bool nothing_to_move = false;
};

/// The one place that decides the text the application is launched with: the stop's own,
/// for the kinds whose text is the application's (LaunchInErrorMode, SkipInstallation,
/// Postpone), or else the failure a step left pending when it let the run go on; none is a
/// plain launch. `stop` is null for a run that installed its package.
std::optional<std::string> text_for_application(run::RunContext& ctx, const run::Stop* stop);

/// Steps 5 to 9 on one FTP session: the self-update, the package folder, with a signing key
/// the package's signature (before the package, which a release in stages may not bring to
/// this machine yet), and the download. With delta updates, the changed entries
/// alone when the package's manifest allows, staged for the move. The run's own road, reached from outside
/// only by the download benchmark, so that it times this one.
run::StepResult<FetchedPackage> retrieve_package(run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 const OwnPathSource& own_path);

/// Walks the run's steps and returns how the process must end: a Fatal stop, which ends the
/// run without a launch, is written "Error: ..." on standard error and ends with status 1.
/// `log` starts writing once the folder's lock is decided, and gets the outcome last.
run::RunEnd run_sequence(const std::vector<std::string>& args,
                         const run::UpdaterSettings& settings, const OwnPathSource& own_path,
                         RunLog& log);

/// The entry point's work: the run's sequence, with its log. Returns the process exit status.
int run_main(const std::vector<std::string>& args, const run::UpdaterSettings& settings,
             const OwnPathSource& own_path);

}  // namespace driver

#endif  // VELMORA_DRIVER_RUN_H_
