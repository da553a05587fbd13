#include "run/package_name.h"

#include "platform/console.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "util/format.h"

namespace run {

namespace {

// How Windows sees a name when it looks it up: letter case does not count, and trailing
// dots and spaces are dropped ("TARVION.EXE. " opens tarvion.exe).
std::string windows_key(std::string_view name) {
  size_t end = name.find_last_not_of(". ");
  return platform::to_lower_unicode(name.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

}  // namespace

bool same_file_name(std::string_view a, std::string_view b) {
  return windows_key(a) == windows_key(b);
}

std::vector<std::string> run_own_names(const RunContext& ctx, const UpdaterSettings& settings) {
  std::vector<std::string> own = {settings.marker_file,         settings.signature_record,
                                  settings.lock_file,           settings.probe_file,
                                  settings.staging_folder_name, kBackupRoot,
                                  settings.log_file,            settings.old_log_file,
                                  settings.rollout_group_file};
  if (!ctx.updater_file.empty()) {
    own.push_back(ctx.updater_file);
    // A self-update keeps its download, the previous updater, its script and the record of
    // the accepted copy's signature beside it.
    for (const char* extension : {"tmp", "bak", "update.bat", "minisig"})
      own.push_back(platform::with_extension(ctx.updater_file, extension));
  }
  if (!ctx.package_name.empty()) {
    own.push_back(cut_download_name(ctx.package_name));
    own.push_back(cut_download_record_name(ctx.package_name));
  }
  std::erase(own, std::string());
  return own;
}

bool is_run_own_name(std::string_view name, const RunContext& ctx,
                     const UpdaterSettings& settings) {
  std::string key = windows_key(name);
  for (const std::string& own : run_own_names(ctx, settings))
    if (key == windows_key(own)) return true;
  return false;
}

bool is_allowed_package_name(std::string_view name, const RunContext& ctx,
                             const UpdaterSettings& settings) {
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  std::string key = windows_key(name);
  if (key.empty()) return false;  // "", ".", " ": the working folder itself, or nothing
  // Whatever the package, a name like these is some package's cut download.
  for (const char* suffix : {kCutDownloadSuffix, kCutDownloadRecordSuffix})
    if (key.ends_with(suffix)) return false;
  for (const std::string& app_file : {ctx.exe_name(), settings.internal_folder})
    if (!app_file.empty() && key == windows_key(app_file)) return false;
  return !is_run_own_name(name, ctx, settings);
}

StepResult<> check_package_name(const std::string& name, const RunContext& ctx,
                                const UpdaterSettings& settings) {
  if (is_allowed_package_name(name, ctx, settings)) return {};
  std::string text = util::format(
      "Nombre de paquete no permitido: {}. Debe ser un nombre de archivo simple en la carpeta "
      "de la aplicación, distinto de los archivos de la aplicación y del actualizador.",
      name);
  return fail_to_error_mode(std::move(text));
}

}  // namespace run
