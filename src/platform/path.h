// Path text handling: parents, last components and joining, by the rules of Windows paths
// (either slash separates, drive letters and UNC prefixes are roots) or of POSIX paths.
// Paths stay UTF-8 text with the separators they were built with.
#ifndef VELMORA_PLATFORM_PATH_H_
#define VELMORA_PLATFORM_PATH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

bool is_separator(char c, PathStyle style = kNativePathStyle);
char preferred_separator(PathStyle style = kNativePathStyle);

/// The path without its last component; nullopt when there is no last component to drop
/// (a root, an empty path). A path of one relative component has the empty parent "".
std::optional<std::string> parent_path(std::string_view path, PathStyle style = kNativePathStyle);

/// The last component; nullopt for a root, an empty path or a path ending in "..".
std::optional<std::string> file_name(std::string_view path, PathStyle style = kNativePathStyle);

/// `dir` and `name` with one separator between them, none added when `dir` already ends in
/// a separator (a drive root such as C:\) or is empty.
std::string join_path(std::string_view dir, std::string_view name,
                      PathStyle style = kNativePathStyle);

/// The path with the text after the last "." of its file name replaced by `extension`; a
/// file name without a ".", or whose only "." is its first character, gets "." and the
/// extension appended.
std::string with_extension(std::string_view path, std::string_view extension,
                           PathStyle style = kNativePathStyle);

/// The shortest path Windows' file calls take whole without a long-path opt-in: MAX_PATH
/// (260) counts the terminating NUL, and folder creation keeps room for an 8.3 name (12
/// characters) within it.
inline constexpr size_t kLongPathFrom = 248;

/// `path` (UTF-8, Windows rules) in the form Windows' file calls take whatever its length.
/// When the absolute path it names (a relative one resolved against `current_dir`) is
/// kLongPathFrom UTF-16 characters or more, the result is that absolute path in the
/// "\\?\" form ("\\?\C:\...", or "\\?\UNC\server\share\..." for
/// "\\server\share\..."), in which Windows takes the text as it stands: so it is
/// normalised first, the way Windows normalises the other paths (every separator "\", repeated
/// separators merged, "." dropped, ".." taking the component before it away but never the
/// root). Any other path comes back unchanged: shorter ones, paths already in a device form
/// ("\\?\", "\\.\", "\??\") and paths relative to another drive's current folder
/// ("D:x").
std::string long_path_form(std::string_view path, std::string_view current_dir);

}  // namespace platform

#endif  // VELMORA_PLATFORM_PATH_H_
