#include "install/move_backup.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/format.h"

namespace install {

namespace {

constexpr const char* kPendingMarker = "pending";
constexpr const char* kFilesFolder = "files";

// Moves every entry of the backup tree `from` back to the same place under `to` ("" for the
// working folder), replacing what the interrupted move put there. Nothing in the backup is followed: a link there is
// one the move set aside, and goes back as the link it is; but never over a real folder,
// since a folder of the application would then be taken for one elsewhere: such a link is
// removed, with one line. Whatever else stands in the way of an entry of another kind (the
// new folder where the old file was, the new file where the old folder was) came with the
// cut move and goes as itself. Returns false when anything could not be put back.
bool restore_tree(const std::string& from, const std::string& to) {
  auto entries = platform::list_dir(from);
  if (!entries) return platform::entry_kind(from) == platform::FileKind::Missing;
  bool all = true;
  for (const auto& name : *entries) {
    if (!name) {
      all = false;
      continue;
    }
    std::string source = platform::join_path(from, *name);
    std::string target = platform::join_path(to, *name);
    const platform::FileKind kind = platform::entry_kind(source);
    const platform::FileKind standing = platform::entry_kind(target);
    if (kind == platform::FileKind::Directory && standing == platform::FileKind::Directory) {
      all = restore_tree(source, target) && all;
      continue;
    }
    if (kind == platform::FileKind::Link && standing == platform::FileKind::Directory) {
      platform::console::out(util::format(
          "⚠️ No se restaura el enlace {}: en su lugar hay una carpeta, que se conserva\n",
          target));
      all = platform::remove_entry(source).has_value() && all;
      continue;
    }
    // A file or a link may be renamed over a file or a link; anything else is cleared first.
    if ((kind == platform::FileKind::Directory && standing != platform::FileKind::Missing) ||
        standing == platform::FileKind::Directory) {
      if (!platform::remove_entry(target)) {
        all = false;
        continue;
      }
    }
    all = platform::rename_replace(source, target).has_value() && all;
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

// Removes, as itself, an entry of the backup's layout that the move never makes: a link, or
// a file where a folder belongs. One line says so; what a link points to stays untouched.
void drop_foreign(const std::string& path) {
  const bool link = platform::entry_kind(path) == platform::FileKind::Link;
  auto removed = platform::remove_entry(path);
  if (link && removed)
    platform::console::out(util::format(
        "⚠️ {} era un enlace y no una copia de seguridad del actualizador: se eliminó el "
        "enlace, sin tocar aquello a lo que apunta\n",
        path));
  else if (link)
    platform::console::out(util::format("⚠️ {} es un enlace y no se pudo eliminar: {}\n", path,
                                        removed.error().text()));
  else if (removed)
    platform::console::out(util::format(
        "⚠️ {} no era una carpeta de copia de seguridad del actualizador: se eliminó\n", path));
}

unsigned number_of(const std::string& name) {
  unsigned n = 0;
  std::from_chars(name.data(), name.data() + name.size(), n);
  return n;
}

}  // namespace

MoveBackup::MoveBackup(std::string folder) : folder_(std::move(folder)) {}

void MoveBackup::recover(const std::string& root) {
  switch (platform::entry_kind(root)) {
    case platform::FileKind::Missing:
      return;
    case platform::FileKind::Directory:
      break;
    default:
      // Not a backup of ours: someone made the name a link (or a file) so that the repair
      // would move the files it points to into the application, or start planted ones.
      // The link goes as itself; what it points to is never entered.
      drop_foreign(root);
      return;
  }
  auto entries = platform::list_dir(root);
  if (!entries) return;
  std::vector<std::string> names;
  for (const auto& name : *entries)
    if (name) names.push_back(*name);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return number_of(a) > number_of(b); });
  for (const std::string& name : names) {
    std::string folder = platform::join_path(root, name);
    std::string files = platform::join_path(folder, kFilesFolder);
    if (platform::entry_kind(folder) != platform::FileKind::Directory) {
      drop_foreign(folder);
      continue;
    }
    if (platform::FileKind kind = platform::entry_kind(files);
        kind != platform::FileKind::Directory && kind != platform::FileKind::Missing) {
      drop_foreign(files);  // the move makes it a folder: a link here is never entered
    } else if (platform::entry_kind(platform::join_path(folder, kPendingMarker)) !=
                   platform::FileKind::Missing &&
               !restore_tree(files, "")) {
      continue;  // still pending; the next move tries again
    }
    discard(folder);
  }
  (void)platform::remove_dir(root);
}

std::expected<MoveBackup, platform::SysError> MoveBackup::begin(const std::string& root) {
  std::string folder;
  for (unsigned n = 1;; ++n) {
    folder = platform::join_path(root, std::to_string(n));
    if (platform::entry_kind(folder) == platform::FileKind::Missing) break;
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

std::expected<void, platform::SysError> MoveBackup::set_aside(const std::string& target,
                                                              const std::string& rel,
                                                              Step::Kind kind) {
  std::string backup = platform::join_path(platform::join_path(folder_, kFilesFolder), rel);
  if (auto parent = platform::parent_path(backup); parent && !parent->empty()) {
    if (auto made = platform::create_dirs(*parent); !made) return made;
  }
  // A rename moves a link as itself, works on a read-only file too, and fails, like a
  // deletion, on a file that another program holds open without allowing its deletion.
  if (auto aside = platform::rename_replace(target, backup); !aside) return aside;
  steps_.push_back(Step{kind, target, std::move(backup)});
  return {};
}

std::expected<void, platform::SysError> MoveBackup::place_file(const std::string& from,
                                                               const std::string& target,
                                                               const std::string& rel) {
  switch (platform::entry_kind(target)) {
    case platform::FileKind::Missing:
      break;
    case platform::FileKind::Directory:
      // The release turned a folder into a file: the whole folder goes aside, and back.
      if (auto aside = set_aside(target, rel, Step::Kind::SetAside); !aside) return aside;
      break;
    default:
      // A file, or a link (to a file, a folder or nothing), which is set aside as itself:
      // nothing is written through it.
      if (auto aside = set_aside(target, rel, Step::Kind::ReplacedFile); !aside) return aside;
      return platform::rename_replace(from, target);
  }
  if (auto moved = platform::rename_replace(from, target); !moved) return moved;
  steps_.push_back(Step{Step::Kind::AddedFile, target, {}});
  return {};
}

std::expected<void, platform::SysError> MoveBackup::make_folder(const std::string& target,
                                                                const std::string& rel) {
  switch (platform::entry_kind(target)) {
    case platform::FileKind::Directory:
      return {};
    case platform::FileKind::Missing:
      break;
    default:
      // A file the release turned into a folder, or a link that would take the folder's
      // files elsewhere: set aside as itself, and a real folder made in its place.
      if (auto aside = set_aside(target, rel, Step::Kind::SetAside); !aside) return aside;
      break;
  }
  if (auto made = platform::create_dirs(target); !made) return made;
  steps_.push_back(Step{Step::Kind::AddedFolder, target, {}});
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
      case Step::Kind::SetAside:
        // What took its place was undone before (a later step).
        undone = platform::rename_replace(step->backup, step->target);
        break;
      case Step::Kind::AddedFolder:
        undone = platform::remove_dir(step->target);
        break;
    }
    if (undone) continue;
    if (!failure) failure = RollbackFailure{undone.error(), {}};
    if (step->kind == Step::Kind::ReplacedFile || step->kind == Step::Kind::SetAside)
      failure->not_restored.push_back(step->target);
  }
  steps_.clear();
  if (!failure || failure->not_restored.empty()) discard(folder_);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace install
