#include "zip/names.h"

#include <array>

#include "platform/unicode.h"
#include "zip/archive.h"
#include "zip/checksum.h"
#include "zip/format.h"

namespace zip {
namespace {

// Code page 437, bytes 0x80-0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      platform::append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

std::string decode_entry_name(std::string_view raw, bool utf8_flag,
                              std::span<const uint8_t> extra) {
  if (utf8_flag) return platform::repair_utf8(raw);
  // Info-ZIP keeps the name in the local code page and adds the UTF-8 form in this field,
  // with the CRC of the stored name so that a later rename by an older tool shows.
  if (auto field = format::find_extra(extra, format::kExtraUnicodePath)) {
    if (field->size() >= 5 && (*field)[0] == 1) {
      auto raw_bytes = std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
      if (format::le32(field->data() + 1) == crc32_update(0, raw_bytes)) {
        auto utf8 = field->subspan(5);
        return platform::repair_utf8(
            std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
      }
    }
  }
  return cp437_to_utf8(raw);
}

bool is_safe_relative_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  // A root, UNC share or device path ("\\?\", "\\.\") starts with a separator; "C:" names
  // a drive (and "C:x" the drive's current folder), both outside any target folder.
  if (!name.empty() && is_sep(name[0])) return false;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  size_t depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_sep(name[end])) ++end;
    std::string_view component = name.substr(start, end - start);
    // Empty components ("a//b", a trailing separator) stay where they are, like ".": the
    // systems treat doubled separators as one.
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::optional<std::string> safe_relative_name(std::string_view name) {
  if (!is_safe_relative_name(name)) return std::nullopt;
  return std::string(name);
}

bool is_windows_reserved_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  // Characters Windows refuses in a name, or reads otherwise: "a:b" names the stream "b" of
  // the file "a", and would install that file's hidden data instead of a file.
  for (char c : component) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
        c == '*')
      return true;
  }
  // Windows drops trailing dots and spaces when it opens a name, so "a." would be written
  // as "a", and "nul " would reach the device.
  if (component.back() == '.' || component.back() == ' ') return true;
  // A device name holds whatever follows its first dot ("aux.txt" is AUX before Windows
  // 11), and spaces before that dot are dropped too.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
      upper == "CONIN$" || upper == "CONOUT$")
    return true;
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    std::string_view digit = std::string_view(upper).substr(3);
    // COM1-COM9 and LPT1-LPT9, and the superscript digits Windows also takes for 1-3.
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    // U+00B9, U+00B2 and U+00B3 in UTF-8.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

std::optional<std::string_view> windows_reserved_component(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_sep(name[end])) ++end;
    std::string_view component = name.substr(start, end - start);
    if (is_windows_reserved_component(component)) return component;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace zip
