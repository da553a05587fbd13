/*
 * Checks the conversions on real strings: lower-casing, decoding of malformed UTF-8, the trip
 * through wide characters, repair, and the replacement of characters that could steer a terminal.
 * The expected values also pin down how many U+FFFD a broken sequence produces.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

TEST(UnicodeTest, LowerCasesEveryCharacterWithALowerForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Tarvion.ZIP", "tarvion.zip"},
      {"ÑANDÚ.ÉXE", "ñandú.éxe"},
      {"ΣΟΦΊΑ", "σοφία"},
      {"ДОМ", "дом"},
      {"ǅ", "ǆ"},     // title-case digraph
      {"İ", "i"},      // dotted capital I maps to a plain i
      {"ĀĂĄ", "āăą"},  // alternating upper/lower block
      {"ß😀1", "ß😀1"},  // nothing to lower
  };
  for (const Case& c : cases) EXPECT_EQ(platform::to_lower_unicode(c.in), c.out) << c.in;
}

// FF can never start a sequence and C3 lacks its second byte, so each becomes one U+FFFD and the
// letters between them survive.
TEST(UnicodeTest, InvalidUtf8BecomesReplacementCharacter) {
  std::u32string cps;
  EXPECT_FALSE(platform::decode_utf8("a\xff" "b\xc3", cps));
  EXPECT_EQ(cps, (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD}));
  // decode_utf8 appends, so the earlier result has to go first.
  cps.clear();
  EXPECT_FALSE(platform::decode_utf8("\xed\xa0\x80", cps));  // an encoded surrogate
  EXPECT_EQ(cps, std::u32string{0xFFFD});
}

// Where wchar_t has 16 bits, the rocket passes through a surrogate pair, which exercises both the
// splitting and the joining code.
TEST(UnicodeTest, WideRoundTripKeepsAstralCharacters) {
  std::string s = "Versión ╔═ 🚀";
  EXPECT_EQ(platform::to_utf8(platform::to_wide(s)), s);
}

// The two bytes E6 97 are the start of one three-byte character, hence a single replacement.
TEST(UnicodeTest, RepairsOnlyInvalidUtf8) {
  EXPECT_EQ(platform::repair_utf8("naïve 日本"), "naïve 日本");
  EXPECT_EQ(platform::repair_utf8("bad\xFF.txt"), "bad\uFFFD.txt");
  EXPECT_EQ(platform::repair_utf8("cut\xE6\x97"), "cut\uFFFD");
}

// The C1 control U+009B is tried both as valid UTF-8 (C2 9B) and as a raw byte: the first is
// caught by its code point, the second by the decoder.
TEST(UnicodeTest, PrintableReplacesControlsOverridesAndInvalidBytes) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"530 Login incorrect.", "530 Login incorrect."},
      {"tab\tkept", "tab\tkept"},
      {"versión ñ ╔═ 🔏 日本 \u00A0\u00A1", "versión ñ ╔═ 🔏 日本 \u00A0\u00A1"},
      {"\x1b]52;c;aGk=\x07", R + "]52;c;aGk=" + R},  // writes the clipboard
      {"\x1b]0;title\x1b\\", R + "]0;title" + R + "\\"},
      {"\x1b[2J", R + "[2J"},
      {"a\r\nb", "a" + R + R + "b"},
      {std::string("nul\0x", 5), "nul" + R + "x"},
      {"del\x7f", "del" + R},
      {"c1 \xc2\x9b" "31m \xc2\x80 \xc2\x9f", "c1 " + R + "31m " + R + " " + R},
      {"raw \x9b" "31m", "raw " + R + "31m"},  // a CSI byte that is not UTF-8
      {"\xff\xfe", R + R},
      {"cut\xe6\x97", "cut" + R},
      {"rlo \u202Etxt.exe", "rlo " + R + "txt.exe"},
      {"\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069", R + R + R + R + " " + R + R + R + R},
      {"\u2029\u2065\u206A", "\u2029\u2065\u206A"},  // beside the ranges
  };
  for (const Case& c : cases) EXPECT_EQ(platform::printable(c.in), c.out) << c.in;
}

// The input mixes an escape, a C1 control, an invalid byte and an override; their replacements
// must pass through unchanged.
TEST(UnicodeTest, PrintableTwiceChangesNothingMore) {
  std::string once = platform::printable("\x1b[31mrojo\xc2\x9b\xff\u202E");
  EXPECT_EQ(platform::printable(once), once);
}
