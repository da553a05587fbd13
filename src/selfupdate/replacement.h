// The swap of the running updater for its new copy. A running program's file cannot be
// replaced on Windows, so a batch script does it after the updater has ended: it waits a
// moment, keeps the old updater as a backup, moves the new copy into its place, starts it
// and deletes itself.
#ifndef VELMORA_SELFUPDATE_REPLACEMENT_H_
#define VELMORA_SELFUPDATE_REPLACEMENT_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path.h"

namespace selfupdate {

/// The files of a self-update, side by side with the updater: for U.exe they are U.tmp,
/// U.bak and U.update.bat.
struct ReplacementFiles {
  std::string updater;   // the running updater's own path
  std::string new_copy;  // the downloaded copy, extension "tmp"
  std::string backup;    // the old updater after the swap, extension "bak"
  std::string script;    // the replacement script, extension "update.bat"
};
ReplacementFiles replacement_files(std::string_view own_path,
                                   platform::PathStyle style = platform::kNativePathStyle);

/// The restart's argument as the script writes it after the new updater's path: in double
/// quotes, which keep spaces and & ( ) ^ < > | literal for cmd, with each "%" doubled.
/// nullopt when the name cannot reach the new updater intact: an empty name, one holding a
/// double quote or a control character (cmd would end the quotes or the line there), or one
/// ending in a backslash (which would make the closing quote part of the argument).
std::optional<std::string> batch_argument(std::string_view name);

/// The script's text: eleven lines ending in CR LF, paths as UTF-8 text. Each "%" of a path
/// is written as "%%", since cmd would otherwise expand it inside the script. The new
/// updater is started with `restart_argument` (see batch_argument), or with none when it is
/// empty or cannot be passed.
std::string replacement_script(const std::string& new_copy, const std::string& updater,
                               const std::string& backup, std::string_view restart_argument = {});

/// Writes the script next to the updater (one write, truncating a leftover one) and starts
/// the command interpreter on it (platform::spawn_through_cmd, which keeps a path with
/// & ( ) ^ @ whole) without waiting for it. Does not end the process: the caller does, so
/// that the script can move the updater's file.
std::expected<void, platform::SysError> start_replacement(const std::string& own_path,
                                                          const std::string& new_copy_path,
                                                          std::string_view restart_argument = {});

}  // namespace selfupdate

#endif  // VELMORA_SELFUPDATE_REPLACEMENT_H_
