// Paths as the Windows side of the platform layer hands them to the system. Windows only.
#ifndef VELMORA_PLATFORM_WIDE_PATH_H_
#define VELMORA_PLATFORM_WIDE_PATH_H_

#include <string>
#include <string_view>

namespace platform {

/// `path` as UTF-16 for a file call: in the "\\?\" form when it is long (see
/// long_path_form; a relative path is resolved against the current folder first), as it
/// stands otherwise. Every path a file call of the platform layer takes goes through here.
std::wstring to_wide_path(std::string_view path);

}  // namespace platform

#endif  // VELMORA_PLATFORM_WIDE_PATH_H_
