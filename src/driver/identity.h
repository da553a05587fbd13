// Which application the run serves and where its executable lies.
#ifndef VELMORA_DRIVER_IDENTITY_H_
#define VELMORA_DRIVER_IDENTITY_H_

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "run/run_context.h"

namespace driver {

/// The application name from the command line: the first argument, unchanged (even when
/// empty), or the built-in default; lower-cased.
std::string app_name_from_args(const std::vector<std::string>& args,
                               const run::UpdaterSettings& settings);

/// Where the application's executable `exe_name` lies: in the updater's folder, found from
/// the updater's own path. A folder named exactly like the temp folder is stepped out of
/// once, since a self-updating copy may run from there.
std::string application_exe_path(const std::string& exe_name, const std::string& own_path,
                                 const run::UpdaterSettings& settings,
                                 platform::PathStyle style = platform::kNativePathStyle);

using OwnPathSource = std::function<std::expected<std::string, platform::SysError>()>;

/// Part of the run's step 1 (see driver/run.h): fills the application name, the executable's path
/// and the updater's file name of the run context. `args` holds the program's own name first. Fatal
/// when the updater's own path cannot be obtained.
run::StepResult<> establish_identity(run::RunContext& ctx, const std::vector<std::string>& args,
                                     const run::UpdaterSettings& settings,
                                     const OwnPathSource& own_path);

}  // namespace driver

#endif  // VELMORA_DRIVER_IDENTITY_H_
