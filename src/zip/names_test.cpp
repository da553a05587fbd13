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

TEST(ZipWindowsReservedComponent, DevicesAndTrailingDotsOrSpaces) {
  const struct {
    std::string name;
    std::optional<std::string> component;  // the component found, nullopt: none
  } cases[] = {
      // Every device, in any letter case, bare or with an extension, at any depth.
      {"CON", "CON"},
      {"prn.txt", "prn.txt"},
      {"docs/Aux.txt", "Aux.txt"},
      {"_internal/NUL", "NUL"},
      {"_internal\\nul.tar.gz", "nul.tar.gz"},
      {"COM1", "COM1"},
      {"com9.log", "com9.log"},
      {"lpt1", "lpt1"},
      {"a/LPT9/b.txt", "LPT9"},
      {"CON/readme.txt", "CON"},
      {"conin$", "conin$"},
      {"CONOUT$.txt", "CONOUT$.txt"},
      {"COM\xC2\xB9", "COM\xC2\xB9"},  // COM¹
      {"lpt\xC2\xB2.txt", "lpt\xC2\xB2.txt"},  // lpt².txt
      {"Com\xC2\xB3", "Com\xC2\xB3"},  // Com³
      {"nul .txt", "nul .txt"},  // spaces before the extension are dropped too
      // Names Windows would shorten.
      {"data./x.txt", "data."},
      {"docs/readme.txt ", "readme.txt "},
      {"a\\b \\c", "b "},
      {"...", "..."},
      // Characters Windows refuses, and the ":" of a stream.
      {"tarvion.exe:evil", "tarvion.exe:evil"},
      {"_internal/a:b.txt", "a:b.txt"},
      {"a/b:/c", "b:"},
      {"what?.txt", "what?.txt"},
      {"x/a*b", "a*b"},
      {"quote\"d", "quote\"d"},
      {"pipe|<>", "pipe|<>"},
      {"tab\there", "tab\there"},
      // Ordinary names that look close.
      {"console.txt", std::nullopt},
      {"CONNECT", std::nullopt},
      {"auxiliary/x", std::nullopt},
      {"nul_device", std::nullopt},
      {"COM0", std::nullopt},
      {"COM10", std::nullopt},
      {"LPT", std::nullopt},
      {"COM\xC2\xB4", std::nullopt},  // COM´: not a digit
      {"xnul", std::nullopt},
      {"a.b/c d/.hidden", std::nullopt},
      {" lead", std::nullopt},
      // "." and "..", and empty components, are the name rule's, not devices.
      {"./a/../b.txt", std::nullopt},
      {"dir/", std::nullopt},
      {"a//b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = windows_reserved_component(c.name);
    ASSERT_EQ(found.has_value(), c.component.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(*found, *c.component) << c.name;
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
