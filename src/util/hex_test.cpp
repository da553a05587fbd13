/*
 * Checks that hex text survives a round trip and that from_hex refuses other spellings.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace util {
namespace {

TEST(Hex, RoundTrip) {
  const std::array<uint8_t, 4> bytes = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "009fa0ff");
  std::array<uint8_t, 4> back{};
  ASSERT_TRUE(from_hex("009fa0ff", back));
  EXPECT_EQ(back, bytes);
}

TEST(Hex, RefusesEveryOtherSpelling) {
  std::array<uint8_t, 2> out{};
  // With two output bytes, only the four-character texts get past the length check to the digit
  // check.
  for (const char* text :
       {"", "abc", "abcde", "ABCD", "abCd", "+abc", " abc", "abc ", "0x12", "abcg"}) {
    EXPECT_FALSE(from_hex(text, out)) << text;
  }
}

}  // namespace
}  // namespace util
