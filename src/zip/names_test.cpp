#include "zip/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zip/archive.h"

namespace zip {
namespace {

TEST(ZipSafeRelativeName, FollowsTheRule) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.txt", true},
      {"dir/", true},
      {"dir\\sub\\file.txt", true},
      {"a/../b.txt", true},  // climbs back to the start only
      {"./c.txt", true},
      {"a/./b/../c.txt", true},
      {"a//b.txt", true},
      {"x:y.txt", false},  // a drive letter and colon at the start
      {"a:b/c.txt", false},
      {"1:x.txt", true},      // no drive letter: a plain (odd) name
      {"dir/c:x.txt", true},  // a colon further on is left to the file system
      {"../x.txt", false},
      {"..", false},
      {"a/../../x.txt", false},
      {"a\\..\\..\\x.txt", false},
      {"a/b/../../../x.txt", false},
      {"a//../../x.txt", false},  // an empty component is no level to climb out of
      {"\\x.txt", false},
      {"/x.txt", false},
      {"//server/share/x.txt", false},
      {"\\\\?\\C:\\x.txt", false},
      {"C:\\x.txt", false},
      {"c:x.txt", false},
      {"C:", false},
      {"a\0b.txt"s, false},
      {"\0"s, false},
  };
  for (const auto& c : cases) {
    auto safe = safe_relative_name(c.name);
    EXPECT_EQ(safe.has_value(), c.safe) << c.name;
    if (safe) {
      EXPECT_EQ(*safe, c.name) << "a safe name comes back unchanged";
    }
  }
}

TEST(ZipNames, DecodesCodePage437) {
  EXPECT_EQ(cp437_to_utf8("plain/ascii.txt"), "plain/ascii.txt");
  EXPECT_EQ(cp437_to_utf8("Gr\x81\xE1"
                          "e"),
            "Grüße");
  EXPECT_EQ(cp437_to_utf8("\x80\x9E\xA5\xB0\xDB\xE0\xEA\xF8\xFF"), "Ç₧Ñ░█αΩ°\u00A0");
}

}  // namespace
}  // namespace zip
