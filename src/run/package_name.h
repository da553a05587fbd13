// Which names the run may use for the local package file. The package is written under
// that name in the working folder, and a leftover of it is deleted there, so a careless
// argument ("tarvion.exe") or a crafted listing line ("tarvion/../../victim.txt") must
// never make the run write or delete anything but its own package.
#ifndef VELMORA_RUN_PACKAGE_NAME_H_
#define VELMORA_RUN_PACKAGE_NAME_H_

#include <string>
#include <string_view>
#include <vector>

#include "run/run_context.h"

namespace run {

/// The folder the move sets replaced files aside in, inside the working folder (see
/// install/move_backup.h): one of the run's own names.
inline constexpr const char* kBackupRoot = ".velmora_backup";

/// The scratch file in which a run fetching only the changed entries keeps the package's
/// bytes it fetched: `<package>.parcial`, in the working folder.
inline std::string partial_package_name(const std::string& package_name) {
  return package_name + ".parcial";
}

/// A package download cut off before its end, kept for the next start to go on with:
/// `<package>.parcial-descarga`, in the working folder, beside its record (what release it
/// is part of). Neither can be a package's name (is_allowed_package_name).
inline constexpr const char* kCutDownloadSuffix = ".parcial-descarga";
inline constexpr const char* kCutDownloadRecordSuffix = ".parcial-descarga.registro";
inline std::string cut_download_name(const std::string& package_name) {
  return package_name + kCutDownloadSuffix;
}
inline std::string cut_download_record_name(const std::string& package_name) {
  return package_name + kCutDownloadRecordSuffix;
}

/// Whether two file names name the same file in one folder, as Windows compares them: in
/// any letter case, trailing dots and spaces ignored ("TARVION.EXE. " opens tarvion.exe).
bool same_file_name(std::string_view a, std::string_view b);

/// The names the run itself keeps in the working folder and beside the updater, which
/// nothing from the server may take: the updater's own file and its self-update companions
/// (the downloaded copy, the previous updater, the replacement script), the postponement
/// marker, the record of the installed signature, the lock, the write-test file, the
/// staging folder, the move's backup folder and the run's log with its older part, the group of releases in stages, and a cut download of the package with its record. The package-name check and the move both
/// take them from here.
std::vector<std::string> run_own_names(const RunContext& ctx, const UpdaterSettings& settings);

/// Whether `name` is one of run_own_names().
bool is_run_own_name(std::string_view name, const RunContext& ctx, const UpdaterSettings& settings);

/// Whether `name` may be the local package file: a plain file name directly in the working
/// folder (not empty; no "/" or "\", no ":" and so no drive or stream, no ".."), neither the
/// application's executable nor its support folder, none of the run's own names, and no
/// name of a cut download or its record.
bool is_allowed_package_name(std::string_view name, const RunContext& ctx,
                             const UpdaterSettings& settings);

/// The check as a step: nothing for an allowed name; otherwise writes the refusal, which
/// names it, to standard error and stops with an error-mode launch with it.
StepResult<> check_package_name(const std::string& name, const RunContext& ctx,
                                const UpdaterSettings& settings);

}  // namespace run

#endif  // VELMORA_RUN_PACKAGE_NAME_H_
