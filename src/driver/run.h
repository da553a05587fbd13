// One run of the updater, from the banner to the launch.
//
// The run's steps, in run order, as the README's "What a run does" names them; comments
// elsewhere that number a step count from this list:
//  1. the banner and the folder's lock: show_banner, establish_identity, take_run_lock, the
//     recovery of a move cut off (install::MoveBackup::recover), check_postponement;
//  2. the connection and the self-update, on each source in turn until one serves: open_link
//     (retrieval::open_ftp_session for FTP), selfupdate::check_self_update,
//     retrieval::choose_package_folder;
//  3. the download: check_leftover_package, then one of three roads (retrieve_package): the
//     signature first, with the vendor's key (which may end the run: unchanged, refused,
//     not yet); the delta road, which may give way; the full download with its checks
//     (retrieval::download_package, retrieval::check_fetched_package_signature);
//     retrieval::close_ftp_session;
//  4. the extraction: the release wait, install::extract_package, and
//     write_postponement_marker when every attempt failed;
//  5. the move and the final check: install::move_into_place, install::cleanup_and_check,
//     record_installed_signature;
//  6. the launch: the package removed if still there, launch::launch_application.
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
#include "run/sources.h"
#include "run/settings.h"
#include "run/stop.h"

namespace driver {

/// What steps 2 and 3 bring back for the installation, and by which road.
struct FetchedPackage {
  enum class Road {
    // The whole package is in `file`: the release wait, the extraction and the move follow.
    FullDownload,
    // The delta road staged the changed entries already: no file came, the move follows.
    DeltaStaged,
    // The delta road found no entry changed: the staging folder is empty, nothing to move.
    DeltaNothingChanged,
  };
  Road road = Road::FullDownload;
  /// FullDownload: the package's file as the download left it open. A package checked
  /// against its signature stays open, guarded, until its extraction has read it through
  /// this handle.
  platform::File file;
  /// With the vendor's key: the package's signature as received, recorded once installed.
  std::string signature;
  /// FullDownload: the file was put together from more than one transfer (see
  /// driver/whole_again.h).
  bool pieced = false;
  /// The source that served it.
  run::Source source;
};

/// The one place that decides the text the application is launched with: the stop's own,
/// for the kinds whose text is the application's (LaunchInErrorMode, SkipInstallation,
/// Postpone), or else the failure a step left pending when it let the run go on; none is a
/// plain launch. `stop` is null for a run that installed its package.
std::optional<std::string> text_for_application(run::RunContext& ctx, const run::Stop* stop);

/// Steps 2 and 3 from the build's sources (UPDATER_SOURCES; none: the one FTP server), tried in
/// order until one serves (driver/failover.h, driver/source_link.h). On each: the self-update
/// until a source answers it, the package folder, with a signing key the
/// package's signature (before the package, which a release in stages may not bring to this machine
/// yet), and the download. With delta updates, the changed entries alone when the package's
/// manifest allows, staged for the move. The run's own road, reached from outside only by the
/// download benchmark, so that it times this one.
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
