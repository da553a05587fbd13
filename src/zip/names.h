// Entry names: turning the stored bytes into UTF-8, and deciding which names are safe to
// write below a target folder. Internal to src/zip (safe_relative_name and
// windows_reserved_component are public through archive.h).
#ifndef VELMORA_ZIP_NAMES_H_
#define VELMORA_ZIP_NAMES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zip {

/// Bytes in code page 437, the encoding of names without the UTF-8 flag, as UTF-8.
/// 0x00-0x7F are taken as ASCII (as every ZIP tool does), not as the old screen glyphs.
std::string cp437_to_utf8(std::string_view raw);

/// The UTF-8 name of an entry from its stored name bytes, its UTF-8 flag and its central
/// directory extra fields (for the Unicode path field that Info-ZIP adds).
std::string decode_entry_name(std::string_view raw, bool utf8_flag, std::span<const uint8_t> extra);

/// safe_relative_name(name).has_value(), without the copy.
bool is_safe_relative_name(std::string_view name);

/// One path component (no separators) that Windows cannot write as a file of that name: a
/// device name (see windows_reserved_component), a name ending in a dot or a space, or one
/// holding a character Windows refuses or reads otherwise (a control, < > : " | ? *). "."
/// and ".." are not. The one rule for entry names, on every road that installs them.
bool is_windows_reserved_component(std::string_view component);

}  // namespace zip

#endif  // VELMORA_ZIP_NAMES_H_
