// Moving the extracted package from the staging folder into the working folder. The phase
// itself, move_into_place, is declared with the other steps in install/install_steps.h.
#ifndef VELMORA_INSTALL_MOVE_H_
#define VELMORA_INSTALL_MOVE_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "install/move_backup.h"

/// Moves the content of `source` into the working folder and removes `source`. Returns
/// the number of files moved (folders are not counted), or the first error's text. A
/// failed move is undone before it returns (see MoveBackup), and leaves `source` to the
/// caller. `backup_root` is where replaced files are set aside meanwhile.
std::expected<uint64_t, std::string> move_to_root(const std::string& source,
                                                  const std::string& backup_root = kBackupRoot);

/// Moves the content of `source` into `dest`, merging folders and replacing files, and
/// adds every file moved to `count`. Stops at the first error and returns its text.
/// `rel` is `dest` relative to the working folder ("" for the working folder itself).
std::expected<void, std::string> move_tree(const std::string& source, const std::string& dest,
                                           const std::string& rel, uint64_t& count,
                                           MoveBackup& backup);

/// Whether a move error calls for the advice about access rights: the words "access
/// denied", side by side, in any letter case.
bool mentions_access_denied(std::string_view error_text);

#endif  // VELMORA_INSTALL_MOVE_H_
