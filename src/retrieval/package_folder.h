// Part of the run's step 2 (see driver/run.h): the application's folder on the update server, and
// the package's name from it.
#ifndef VELMORA_RETRIEVAL_PACKAGE_FOLDER_H_
#define VELMORA_RETRIEVAL_PACKAGE_FOLDER_H_

#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_session.h"
#include "run/run_context.h"

namespace retrieval {

/// The application's folder on the server, from the login folder's listing. An entry
/// named exactly `base_name` in any letter case (the whole line, or its last column) wins,
/// and its folder is `base_name`; so "tarvion" is entered even when "backup_tarvion_old" is
/// listed before it. Failing that, the first line that holds `base_name` in any letter case
/// gives the folder: the line from the first case-exact occurrence of `base_name` to its end,
/// or `base_name` alone when only the lower-cased line holds it. Nothing when no line does.
std::optional<std::string> package_folder_from_listing(const std::vector<std::string>& listing,
                                                       const std::string& base_name);

/// The end of the run's step 2 (see driver/run.h): lists the login folder, enters the application's
/// folder and decides the package name (sets ctx.server_folder and ctx.package_name). A failed
/// listing, a missing folder, a refused CWD and a package name that may not be a local file
/// (is_allowed_package_name) abort the run.
run::StepResult<> choose_package_folder(ftp::FtpSession& session, run::RunContext& ctx,
                                        const run::UpdaterSettings& settings);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_PACKAGE_FOLDER_H_
