/*
 * Works out which application the run serves and where its executable lies, from the command line
 * and the updater's own path. establish_identity() ties the two helpers together and stores their
 * results in the run context.
 */
#include "driver/identity.h"

#include "platform/console.h"
#include "platform/unicode.h"
#include "util/format.h"

namespace driver {

std::string app_name_from_args(const std::vector<std::string>& args,
                               const run::UpdaterSettings& settings) {
  // The count decides, not the content: an empty first argument is used as it is and does not fall
  // back to the default.
  const std::string& name = args.size() >= 2 ? args[1] : settings.default_app_name;
  return platform::to_lower_unicode(name);
}

std::string application_exe_path(const std::string& exe_name, const std::string& own_path,
                                 const run::UpdaterSettings& settings, platform::PathStyle style) {
  std::string folder = platform::parent_path(own_path, style).value_or("");
  // A bare file name such as "u.exe" has no parent folder, so the current one stands in.
  if (folder.empty()) folder = ".";
  if (platform::file_name(folder, style) == settings.temp_folder_name) {
    // Without a usable parent the folder stays as it is.
    if (auto up = platform::parent_path(folder, style); up && !up->empty()) folder = *up;
  }
  return platform::join_path(folder, exe_name, style);
}

run::StepResult<> establish_identity(run::RunContext& ctx, const std::vector<std::string>& args,
                                     const run::UpdaterSettings& settings,
                                     const OwnPathSource& own_path) {
  std::string app_name = app_name_from_args(args, settings);
  platform::console::out(util::format("APP procesando: {}\n", app_name));
  auto path = own_path();
  if (!path)
    return run::stop(run::Stop::Kind::Fatal,
                     "no se pudo obtener la ruta del ejecutable: " + path.error().text());
  // The name must be stored before exe_name() is called, since that is derived from it. Storing
  // starts only once the path is known, so a failure leaves these fields untouched.
  ctx.app_name = std::move(app_name);
  ctx.exe_path = application_exe_path(ctx.exe_name(), *path, settings);
  ctx.updater_file = platform::file_name(*path).value_or("");
  platform::console::out(util::format("Ruta final: {}\n", ctx.exe_path));
  return {};
}

}  // namespace driver
