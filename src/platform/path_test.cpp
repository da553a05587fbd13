#include "platform/path.h"

#include <gtest/gtest.h>

using platform::PathStyle;

TEST(PathTest, ParentAndFileNameOfWindowsPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> parent, name;
  } cases[] = {
      {R"(C:\Apps\temp\u.exe)", R"(C:\Apps\temp)", "u.exe"},
      {R"(C:\Apps\temp)", R"(C:\Apps)", "temp"},
      {R"(C:\Apps\temp\)", R"(C:\Apps)", "temp"},
      {R"(C:\temp)", R"(C:\)", "temp"},
      {R"(C:\)", std::nullopt, std::nullopt},
      {R"(C:/mixed\sep/x.exe)", R"(C:/mixed\sep)", "x.exe"},
      {R"(\\server\share\u.exe)", R"(\\server\share\)", "u.exe"},
      {R"(\\server\share\)", std::nullopt, std::nullopt},
      {"u.exe", "", "u.exe"},
      {"", std::nullopt, std::nullopt},
      {R"(a\..)", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::parent_path(c.path, PathStyle::Windows), c.parent) << c.path;
    EXPECT_EQ(platform::file_name(c.path, PathStyle::Windows), c.name) << c.path;
  }
}

TEST(PathTest, PosixPathsTreatBackslashAsAnOrdinaryCharacter) {
  EXPECT_EQ(platform::parent_path("/opt/app/temp", PathStyle::Posix), "/opt/app");
  EXPECT_EQ(platform::parent_path("/u", PathStyle::Posix), "/");
  EXPECT_EQ(platform::parent_path("/", PathStyle::Posix), std::nullopt);
  EXPECT_EQ(platform::file_name(R"(/opt/a\b)", PathStyle::Posix), R"(a\b)");
}

TEST(PathTest, JoinAddsOneSeparatorUnlessTheFolderEndsInOne) {
  EXPECT_EQ(platform::join_path(R"(C:\Apps)", "t.exe", PathStyle::Windows), R"(C:\Apps\t.exe)");
  EXPECT_EQ(platform::join_path(R"(C:\)", "t.exe", PathStyle::Windows), R"(C:\t.exe)");
  EXPECT_EQ(platform::join_path("C:/x/", "t.exe", PathStyle::Windows), "C:/x/t.exe");
  EXPECT_EQ(platform::join_path(".", "a", PathStyle::Windows), R"(.\a)");
  EXPECT_EQ(platform::join_path("/", "a", PathStyle::Posix), "/a");
}

TEST(PathTest, ExtensionRule) {
  struct Case {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {R"(C:\A\U.exe)", "tmp", R"(C:\A\U.tmp)"},
      {R"(C:\A\U.exe)", "update.bat", R"(C:\A\U.update.bat)"},
      {R"(C:\A\U)", "bak", R"(C:\A\U.bak)"},
      {R"(C:\A\.hidden)", "tmp", R"(C:\A\.hidden.tmp)"},
      {R"(C:\a.b\U)", "tmp", R"(C:\a.b\U.tmp)"},
      {R"(C:\A\v.1.2.exe)", "bak", R"(C:\A\v.1.2.bak)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::with_extension(c.path, c.ext, PathStyle::Windows), c.expected) << c.path;
}
