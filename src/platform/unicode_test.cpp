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

TEST(UnicodeTest, InvalidUtf8BecomesReplacementCharacter) {
  std::u32string cps;
  EXPECT_FALSE(platform::decode_utf8("a\xff" "b\xc3", cps));
  EXPECT_EQ(cps, (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD}));
  cps.clear();
  EXPECT_FALSE(platform::decode_utf8("\xed\xa0\x80", cps));  // an encoded surrogate
  EXPECT_EQ(cps, std::u32string{0xFFFD});
}

TEST(UnicodeTest, WideRoundTripKeepsAstralCharacters) {
  std::string s = "Versión ╔═ 🚀";
  EXPECT_EQ(platform::to_utf8(platform::to_wide(s)), s);
}

TEST(UnicodeTest, RepairsOnlyInvalidUtf8) {
  EXPECT_EQ(platform::repair_utf8("naïve 日本"), "naïve 日本");
  EXPECT_EQ(platform::repair_utf8("bad\xFF.txt"), "bad\uFFFD.txt");
  EXPECT_EQ(platform::repair_utf8("cut\xE6\x97"), "cut\uFFFD");
}
