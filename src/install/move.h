// The run's step 5 (see driver/run.h): moving the extracted package from the staging folder into
// the working folder.
#ifndef VELMORA_INSTALL_MOVE_H_
#define VELMORA_INSTALL_MOVE_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/move_backup.h"
#include "run/package_name.h"
#include "run/run_context.h"

namespace install {

/// Why a move failed.
struct MoveError {
  std::string text;            // the first error's text
  bool access_denied = false;  // the system refused access (its code, whatever its text)
  // When undoing the move failed too: the first failure of the undoing, and the installed
  // files that could not be put back (empty when only added files stayed).
  std::optional<std::string> rollback_error;
  std::vector<std::string> not_restored;
};

/// Moves the content of `source` into the working folder and removes `source`. Returns
/// the number of files moved (folders are not counted), or the first error. A failed move
/// is undone before it returns (see MoveBackup), and leaves `source` to the caller.
/// `backup_root` is where replaced files are set aside meanwhile. Top-level entries named
/// like one of `passed_over` (compared as Windows compares names) are not moved, each with
/// one line: the updater's own files, which a package must never replace.
std::expected<uint64_t, MoveError> move_to_root(const std::string& source,
                                                const std::string& backup_root = run::kBackupRoot,
                                                std::span<const std::string> passed_over = {});

/// Moves the content of `source` into `dest`, merging folders and replacing files, and
/// adds every file moved to `count`. A link in the working folder at a name the package
/// installs, or at a folder on its way, is set aside as itself and a real file or folder
/// takes its place: nothing is written through it. So is a file where the package has a
/// folder, and a folder where it has a file. Stops at the first error and returns it,
/// naming the entry. `rel` is
/// `dest` relative to the working folder ("" for the working folder itself). Entries of
/// `source` named like one of `passed_over` stay where they are.
std::expected<void, MoveError> move_tree(const std::string& source, const std::string& dest,
                                         const std::string& rel, uint64_t& count,
                                         MoveBackup& backup,
                                         std::span<const std::string> passed_over = {});

/// Whether a move error's text calls for the advice about access rights: the words "access
/// denied", side by side, in any letter case.
bool mentions_access_denied(std::string_view error_text);

/// Whether a move error calls for that advice: by its text, or because the system refused
/// access (Windows words it "Access is denied.", or in the user's language).
bool calls_for_access_advice(const MoveError& error);

/// The run's step 5 (see driver/run.h): write-permission probe, then moves the staging folder's
/// files into the working folder, passing over those that bear one of the run's own names (see
/// run_own_names). A failed move stops with SkipInstallation, with why; a folder that cannot be
/// written, with an error-mode launch.
run::StepResult<> move_into_place(run::RunContext& ctx, const run::UpdaterSettings& settings);

}  // namespace install

#endif  // VELMORA_INSTALL_MOVE_H_
