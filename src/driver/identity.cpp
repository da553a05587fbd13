#include "driver/identity.h"

#include "platform/console.h"
#include "platform/unicode.h"
#include "util/format.h"

namespace driver {

std::string app_name_from_args(const std::vector<std::string>& args,
                               const run::UpdaterSettings& settings) {
  const std::string& name = args.size() >= 2 ? args[1] : settings.default_app_name;
  return platform::to_lower_unicode(name);
}

Identity derive_identity(const std::string& app_name, const std::string& own_path,
                         const run::UpdaterSettings& settings, platform::PathStyle style) {
  Identity id;
  id.app_name = app_name;
  size_t dot = app_name.find('.');
  id.base_name = dot == std::string::npos ? app_name : app_name.substr(0, dot);
  id.exe_name = id.base_name + ".exe";

  std::string folder = platform::parent_path(own_path, style).value_or("");
  if (folder.empty()) folder = ".";
  if (platform::file_name(folder, style) == settings.temp_folder_name) {
    if (auto up = platform::parent_path(folder, style); up && !up->empty()) folder = *up;
  }
  id.app_folder = folder;
  id.exe_path = platform::join_path(folder, id.exe_name, style);
  return id;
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
  Identity id = derive_identity(app_name, *path, settings);
  ctx.app_name = id.app_name;
  ctx.base_name = id.base_name;
  ctx.exe_name = id.exe_name;
  ctx.exe_path = id.exe_path;
  ctx.updater_file = platform::file_name(*path).value_or("");
  platform::console::out(util::format("Ruta final: {}\n", ctx.exe_path));
  return {};
}

}  // namespace driver
