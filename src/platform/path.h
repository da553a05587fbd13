// Path text handling: parents, last components and joining, by the rules of Windows paths
// (either slash separates, drive letters and UNC prefixes are roots) or of POSIX paths.
// Paths stay UTF-8 text with the separators they were built with.
#ifndef VELMORA_PLATFORM_PATH_H_
#define VELMORA_PLATFORM_PATH_H_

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

}  // namespace platform

#endif  // VELMORA_PLATFORM_PATH_H_
