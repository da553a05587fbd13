// UTF-8 <-> UTF-16 conversion for the Windows side of the platform layer, and the Unicode
// lower-case mapping the application name needs on both sides.
#ifndef VELMORA_PLATFORM_UNICODE_H_
#define VELMORA_PLATFORM_UNICODE_H_

#include <string>
#include <string_view>

namespace platform {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

/// Decodes UTF-8 into code points; invalid sequences become U+FFFD. Returns false when any
/// sequence was invalid.
bool decode_utf8(std::string_view utf8, std::u32string& out);
void append_utf8(std::string& out, char32_t cp);

/// UTF-8 text with every invalid sequence replaced by U+FFFD; valid text stays as is.
std::string repair_utf8(std::string_view text);

/// Text from outside (server replies, listing names, a signature's comment, error texts
/// that quote them) made safe to print or to hand to another program: every control
/// character but tab (C0, DEL, C1), every bidirectional override or isolate (U+202A to
/// U+202E, U+2066 to U+2069) and every invalid UTF-8 sequence becomes U+FFFD. A terminal
/// would otherwise obey the escapes (rewrite the clipboard or the window title, clear the
/// screen), and an override would show the text in another order than it has. All other
/// text, line ends excepted, stays as it is.
std::string printable(std::string_view text);

/// Unicode simple lower-case mapping of every character that has one (Ñ -> ñ, É -> é, Σ -> σ).
std::string to_lower_unicode(std::string_view utf8);

}  // namespace platform

#endif  // VELMORA_PLATFORM_UNICODE_H_
