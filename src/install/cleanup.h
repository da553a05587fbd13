// The end of the run's step 5 (see driver/run.h): cleanup after a successful move and the final
// check of the application's main files.
#ifndef VELMORA_INSTALL_CLEANUP_H_
#define VELMORA_INSTALL_CLEANUP_H_

#include <string>

#include "run/run_context.h"

namespace install {

/// Prints one line per file and folder of `folder` ("." and a separator before each name),
/// in listing order. Entries that cannot be read, and entries that are neither file nor
/// folder (a link to nothing), are left out.
void print_folder_listing(const std::string& folder);

/// Whether the run wrote the package's file, which the cleanup removes. Only the changed
/// entries fetched by the delta road leave none.
enum class PackageFile { Written, NeverWritten };

/// The run's step 5 (see driver/run.h), after the move: removes the archive and any staging
/// folder, and checks the application's main files are present. When neither is found the
/// run stops with NotFoundAfterMove, so that nothing counts the package as installed.
run::StepResult<> cleanup_and_check(const run::RunContext& ctx,
                                    const run::UpdaterSettings& settings,
                                    PackageFile package_file = PackageFile::Written);

}  // namespace install

#endif  // VELMORA_INSTALL_CLEANUP_H_
