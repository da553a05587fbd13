// Bytes as lower-case hexadecimal text and back, for hashes written into text files.
#ifndef VELMORA_UTIL_HEX_H_
#define VELMORA_UTIL_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

/// Fills `out` from exactly 2 * out.size() lower-case hex digits. Anything else (upper
/// case, another length, a sign, spaces) is refused: a text written by to_hex has one
/// spelling only, so two spellings of one hash cannot both pass.
inline bool from_hex(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int high = digit(text[2 * i]);
    int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace util

#endif  // VELMORA_UTIL_HEX_H_
