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

/// The naming and path fields worked out from the argument and the updater's own path.
struct Identity {
  std::string app_name, base_name, exe_name, app_folder, exe_path;
};

/// The application name from the command line: the first argument, unchanged (even when
/// empty), or the built-in default; lower-cased.
std::string app_name_from_args(const std::vector<std::string>& args,
                               const run::UpdaterSettings& settings);

/// The fields derived from an application name and the updater's own path. A folder named
/// exactly like the temp folder is stepped out of once, since a self-updating copy may run
/// from there.
Identity derive_identity(const std::string& app_name, const std::string& own_path,
                         const run::UpdaterSettings& settings,
                         platform::PathStyle style = platform::kNativePathStyle);

using OwnPathSource = std::function<std::expected<std::string, platform::SysError>()>;

/// Step 2: fills the identity fields of the run context. `args` holds the program's own
/// name first. Fatal when the updater's own path cannot be obtained.
run::StepResult<> establish_identity(run::RunContext& ctx, const std::vector<std::string>& args,
                                     const run::UpdaterSettings& settings,
                                     const OwnPathSource& own_path);

}  // namespace driver

#endif  // VELMORA_DRIVER_IDENTITY_H_
