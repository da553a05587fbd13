// Step 14: cleanup after a successful move and the final check of the application's main
// files.
#ifndef VELMORA_INSTALL_CLEANUP_H_
#define VELMORA_INSTALL_CLEANUP_H_

#include <string>

#include "run/run_context.h"

namespace install {

/// Prints one line per file and folder of `folder` ("." and a separator before each name),
/// in listing order. Entries that cannot be read, and entries that are neither file nor
/// folder (a link to nothing), are left out.
void print_folder_listing(const std::string& folder);

/// Step 14: removes the archive and any staging folder, and checks the application's main
/// files are present. When neither is found the run stops with NotFoundAfterMove, so that
/// nothing counts the package as installed. Without `package_file` (only the changed entries
/// were fetched, and no package file was ever written) there is no archive to remove.
run::StepResult<> cleanup_and_check(const run::RunContext& ctx,
                                    const run::UpdaterSettings& settings,
                                    bool package_file = true);

}  // namespace install

#endif  // VELMORA_INSTALL_CLEANUP_H_
