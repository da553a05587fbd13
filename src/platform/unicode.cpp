/*
 * Converts text by decoding UTF-8 into code points, working on those and encoding them again.
 * decode_utf8 is where malformed UTF-8 is recognised and turned into U+FFFD, so to_wide,
 * repair_utf8, printable and to_lower_unicode share one notion of validity. append_utf8 is the
 * matching encoder, which to_utf8 also uses on its way back from wide characters. Nothing is kept
 * between calls.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

// Code points that share one offset to their lower-case form; only each `stride`-th one counted
// from `first` belongs. With `first` U+0100 and stride 2, U+0102 is mapped and U+0101 is left
// alone.
struct LowerRun {
  char32_t first, last;
  int32_t delta;
  int32_t stride;
};

// Must be sorted by `first` and free of overlaps, because lower() examines a single run: the last
// one that starts at or before the code point. No stride may be 0, as it is used as a divisor.
constexpr LowerRun kLowerRuns[] = {
#include "platform/unicode_lower_table.inc"
};

char32_t lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *(it - 1);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + r.delta);
}

}  // namespace

// Appends to `out` without clearing it, and goes on after an invalid sequence, so the caller gets
// the whole text even when the result is false.
bool decode_utf8(std::string_view s, std::u32string& out) {
  bool valid = true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    // The length is checked before the loop reads any continuation byte, so a sequence cut off by
    // the end of the text is never read past it.
    bool ok = len > 0 && c < 0xF5 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) ok = false;
    }
    if (!ok) {
      // One U+FFFD covers the lead byte and at most len - 1 continuation bytes: a cut E6 97 yields
      // one, while stray continuation bytes, whose len is 0, yield one each.
      valid = false;
      out.push_back(0xFFFD);
      // Skip the lead byte and any continuation bytes that follow it.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && len-- > 1) ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return valid;
}

// Picks the shortest form by range but does not validate `cp`; that is up to the caller. U+FFFD
// becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::wstring to_wide(std::string_view utf8) {
  std::u32string cps;
  decode_utf8(utf8, cps);
  std::wstring out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        // Splits the 20 bits left into a surrogate pair: U+1F680 leaves 0xF680, which gives D83D
        // and DE80.
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

std::string to_utf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = static_cast<char32_t>(w[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // A high surrogate is joined only with a low one right after it; the index then moves past
      // both.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
          w[i + 1] < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(w[i + 1]) - 0xDC00);
        ++i;
      } else if (cp >= 0xD800 && cp < 0xE000) {
        cp = 0xFFFD;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string repair_utf8(std::string_view text) {
  std::u32string code_points;
  if (decode_utf8(text, code_points)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

namespace {
// Line feed and carriage return count as controls here. U+FFFD itself is not in the set, so a
// second pass changes nothing.
bool shown_as_stand_in(char32_t cp) {
  return (cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}
}  // namespace

std::string printable(std::string_view text) {
  // Most texts need nothing: plain ASCII without controls is returned as it came.
  if (std::ranges::all_of(text, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b < 0x7F) || b == '\t';
      })) {
    return std::string(text);
  }
  std::u32string code_points;
  decode_utf8(text, code_points);  // invalid sequences, a lone 0x9B among them, are U+FFFD
  std::string out;
  out.reserve(text.size() + 8);
  for (char32_t cp : code_points) append_utf8(out, shown_as_stand_in(cp) ? 0xFFFD : cp);
  return out;
}

std::string to_lower_unicode(std::string_view utf8) {
  std::u32string cps;
  decode_utf8(utf8, cps);
  std::string out;
  out.reserve(utf8.size());
  // Mapping goes one code point at a time, but the byte length may change: İ takes two bytes, its
  // result i takes one.
  for (char32_t cp : cps) append_utf8(out, lower(cp));
  return out;
}

}  // namespace platform
