#include "install/move_backup.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/path.h"

namespace install {

namespace {

constexpr const char* kPendingMarker = "pending";
constexpr const char* kFilesFolder = "files";

// Moves every file of the backup tree `from` back to the same place under `to`, replacing
// what the interrupted move put there. Returns false when anything could not be put back.
bool restore_tree(const std::string& from, const std::string& to) {
  auto entries = platform::list_dir(from);
  if (!entries) return !platform::path_exists(from);
  bool all = true;
  for (const auto& name : *entries) {
    if (!name) {
      all = false;
      continue;
    }
    std::string source = platform::join_path(from, *name);
    std::string target = platform::join_path(to, *name);
    auto info = platform::stat_path(source);
    if (info && info->kind == platform::FileKind::Directory) {
      all = platform::create_dirs(target).has_value() && restore_tree(source, target) && all;
    } else {
      all = platform::rename_replace(source, target).has_value() && all;
    }
  }
  return all;
}

// Removes a finished backup folder: the marker first, so that a backup that cannot be
// removed whole is never mistaken for an interrupted one.
void discard(const std::string& folder) {
  (void)platform::remove_file(platform::join_path(folder, kPendingMarker));
  (void)platform::remove_tree(folder);
  if (auto root = platform::parent_path(folder); root && !root->empty())
    (void)platform::remove_dir(*root);  // only when no other backup is left in it
}

unsigned number_of(const std::string& name) {
  unsigned n = 0;
  std::from_chars(name.data(), name.data() + name.size(), n);
  return n;
}

}  // namespace

MoveBackup::MoveBackup(std::string folder) : folder_(std::move(folder)) {}

void MoveBackup::recover(const std::string& root) {
  auto entries = platform::list_dir(root);
  if (!entries) return;
  std::vector<std::string> names;
  for (const auto& name : *entries)
    if (name) names.push_back(*name);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return number_of(a) > number_of(b); });
  for (const std::string& name : names) {
    std::string folder = platform::join_path(root, name);
    if (platform::path_exists(platform::join_path(folder, kPendingMarker)) &&
        !restore_tree(platform::join_path(folder, kFilesFolder), "."))
      continue;  // still pending; the next move tries again
    discard(folder);
  }
  (void)platform::remove_dir(root);
}

std::expected<MoveBackup, platform::SysError> MoveBackup::begin(const std::string& root) {
  std::string folder;
  for (unsigned n = 1;; ++n) {
    folder = platform::join_path(root, std::to_string(n));
    if (!platform::path_exists(folder)) break;
  }
  if (auto made = platform::create_dirs(platform::join_path(folder, kFilesFolder)); !made)
    return std::unexpected(made.error());
  if (auto marked = platform::write_file(platform::join_path(folder, kPendingMarker), "");
      !marked) {
    discard(folder);
    return std::unexpected(marked.error());
  }
  return MoveBackup(std::move(folder));
}

std::expected<void, platform::SysError> MoveBackup::place_file(const std::string& from,
                                                               const std::string& target,
                                                               const std::string& rel) {
  if (auto info = platform::stat_path(target)) {
    if (info->kind == platform::FileKind::Directory) {
      // A folder is never replaced by a file; report what removing it as a file says.
      if (auto removed = platform::remove_file(target); !removed) return removed;
    } else {
      std::string backup = platform::join_path(platform::join_path(folder_, kFilesFolder), rel);
      if (auto parent = platform::parent_path(backup); parent && !parent->empty()) {
        if (auto made = platform::create_dirs(*parent); !made) return made;
      }
      // A rename works on a read-only file too, and fails, like a deletion, on a file that
      // another program holds open without allowing its deletion.
      if (auto aside = platform::rename_replace(target, backup); !aside) return aside;
      steps_.push_back(Step{Step::Kind::ReplacedFile, target, std::move(backup)});
      if (auto moved = platform::rename_replace(from, target); !moved) return moved;
      return {};
    }
  }
  if (auto moved = platform::rename_replace(from, target); !moved) return moved;
  steps_.push_back(Step{Step::Kind::AddedFile, target, {}});
  return {};
}

std::expected<void, platform::SysError> MoveBackup::make_folder(const std::string& target) {
  bool existed = platform::path_exists(target);
  if (auto made = platform::create_dirs(target); !made) return made;
  if (!existed) steps_.push_back(Step{Step::Kind::AddedFolder, target, {}});
  return {};
}

void MoveBackup::commit() {
  steps_.clear();
  discard(folder_);
}

std::expected<void, MoveBackup::RollbackFailure> MoveBackup::roll_back() {
  std::optional<RollbackFailure> failure;
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    std::expected<void, platform::SysError> undone;
    switch (step->kind) {
      case Step::Kind::AddedFile:
        undone = platform::remove_file(step->target);
        break;
      case Step::Kind::ReplacedFile:
        // Renaming back over the new file swaps the two in one step.
        undone = platform::rename_replace(step->backup, step->target);
        break;
      case Step::Kind::AddedFolder:
        undone = platform::remove_dir(step->target);
        break;
    }
    if (undone) continue;
    if (!failure) failure = RollbackFailure{undone.error(), {}};
    if (step->kind == Step::Kind::ReplacedFile) failure->not_restored.push_back(step->target);
  }
  steps_.clear();
  if (!failure || failure->not_restored.empty()) discard(folder_);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace install
