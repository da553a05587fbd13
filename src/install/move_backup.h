// Keeps the move of a package into the working folder undoable.
//
// The move renames the package's files over the installed ones one by one; a failure half
// way (a file held open by the running application, a folder where a file must go) would
// leave the application half old, half new, which may not start at all. So every installed
// file that the move replaces is first renamed aside into a backup folder, and every file
// and folder the move adds is recorded. A failed move puts it all back; a finished move
// throws the backup away.
//
// Layout, inside the working folder (run::kBackupRoot is the run's own name for it):
//   .velmora_backup/<n>/pending   exists from the start of move n until it is finished
//   .velmora_backup/<n>/files/    the replaced files, at their paths relative to the
//                                 working folder
// The "pending" marker is what tells an interrupted move from a finished one whose backup
// could not be removed (a file in it still held open): only a pending backup is restored.
#ifndef VELMORA_INSTALL_MOVE_BACKUP_H_
#define VELMORA_INSTALL_MOVE_BACKUP_H_

#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace install {

class MoveBackup {
 public:
  /// Deals with what earlier moves left under `root`, never following a link: a `root` that
  /// is a link (or a file) is not a backup and goes as itself, with one line, and so does a
  /// link where the backup's layout has a folder. A backup still marked pending comes
  /// from a run that ended in the middle of its move, so its files are the application's
  /// previous version: they are put back (newest backup first, so the oldest version wins),
  /// which makes that version whole again before the new move starts, and gives a failed
  /// new move a whole application to return to. Files such a move had added stay; the new
  /// package replaces them or they are harmless extras. A finished backup is removed.
  /// Nothing here fails the run: what cannot be restored or removed stays for the next
  /// move, still marked as it was.
  static void recover(const std::string& root);

  /// Starts the backup of one move in a new numbered folder under `root`.
  static std::expected<MoveBackup, platform::SysError> begin(const std::string& root);

  /// Renames `from` to `target`. Whatever stands at `target` is first renamed aside under
  /// the backup, at `rel` (the target's path relative to the working folder), as itself: a
  /// file, a whole folder, or a link, never followed.
  std::expected<void, platform::SysError> place_file(const std::string& from,
                                                     const std::string& target,
                                                     const std::string& rel);

  /// Makes `target` a real folder: an existing one is fine; a file or a link at that name
  /// is renamed aside under the backup, at `rel`, as itself, and a folder made in its place.
  std::expected<void, platform::SysError> make_folder(const std::string& target,
                                                      const std::string& rel);

  /// The move is complete: drops the backup. Failures to remove it are left for the next
  /// move, which finds the backup no longer pending and removes it.
  void commit();

  /// What a roll_back could not undo.
  struct RollbackFailure {
    platform::SysError first;               // the first failure, of any step
    std::vector<std::string> not_restored;  // replaced files not put back, by their paths
  };

  /// Undoes every step recorded, newest first: added files and folders are removed and
  /// replaced files are put back. On failure says what went wrong first and which files
  /// could not be put back; their backup stays pending, so that the next move restores them.
  std::expected<void, RollbackFailure> roll_back();

 private:
  struct Step {
    // ReplacedFile: a file or a link, whose place a file took. SetAside: a file, folder or
    // link whose place an entry of another kind took.
    enum class Kind { AddedFile, ReplacedFile, SetAside, AddedFolder };
    Kind kind;
    std::string target;
    std::string backup;  // ReplacedFile and SetAside: where the old entry was set aside
  };

  // Renames `target` into the backup at `rel` and records it as `kind`.
  std::expected<void, platform::SysError> set_aside(const std::string& target,
                                                    const std::string& rel, Step::Kind kind);

  explicit MoveBackup(std::string folder);

  std::string folder_;  // .velmora_backup/<n>
  std::vector<Step> steps_;
};

}  // namespace install

#endif  // VELMORA_INSTALL_MOVE_BACKUP_H_
