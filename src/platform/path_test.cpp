/*
 * Checks the path text functions against tables of inputs and expected results. The first four
 * tests pass the style explicitly, so both rule sets run on whichever platform builds them;
 * long_path_form takes no style because it applies Windows rules everywhere. The paths are handled
 * as text only, so none of them has to exist.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

using platform::PathStyle;

TEST(PathTest, ParentAndFileNameOfWindowsPaths) {
  struct Case {
    const char* path;
    // An empty string and nullopt are different answers: "u.exe" has the empty parent, "" has no
    // parent at all.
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

// The leading slash is a root of length 1 that trimming may not remove, so the parent of "/u" is
// "/" and not "".
TEST(PathTest, PosixPathsTreatBackslashAsAnOrdinaryCharacter) {
  EXPECT_EQ(platform::parent_path("/opt/app/temp", PathStyle::Posix), "/opt/app");
  EXPECT_EQ(platform::parent_path("/u", PathStyle::Posix), "/");
  EXPECT_EQ(platform::parent_path("/", PathStyle::Posix), std::nullopt);
  EXPECT_EQ(platform::file_name(R"(/opt/a\b)", PathStyle::Posix), R"(a\b)");
}

// The style only picks the separator that is added. One already present stays as written, so
// "C:/x/" keeps its forward slashes.
TEST(PathTest, JoinAddsOneSeparatorUnlessTheFolderEndsInOne) {
  EXPECT_EQ(platform::join_path(R"(C:\Apps)", "t.exe", PathStyle::Windows), R"(C:\Apps\t.exe)");
  EXPECT_EQ(platform::join_path(R"(C:\)", "t.exe", PathStyle::Windows), R"(C:\t.exe)");
  EXPECT_EQ(platform::join_path("C:/x/", "t.exe", PathStyle::Windows), "C:/x/t.exe");
  EXPECT_EQ(platform::join_path(".", "a", PathStyle::Windows), R"(.\a)");
  EXPECT_EQ(platform::join_path("/", "a", PathStyle::Posix), "/a");
}

// The dot is searched for only after the last separator, so the one in the folder a.b does not
// count. In v.1.2.exe only the last dot matters, and ".exe" alone is replaced.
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

TEST(PathTest, LongPathForm) {
  // A drive path of exactly `length` characters, its last component made of `fill`.
  auto drive_path = [](size_t length, std::string prefix = R"(C:\apps\)") {
    // The length must be at least that of the prefix, or the unsigned subtraction wraps. With the
    // default prefix of 8 characters, drive_path(248) adds 240.
    return prefix + std::string(length - prefix.size(), 'x');
  };
  const std::string tail(300, 'y');  // long enough on its own
  // 16 characters long: joined with the 24 of temp_zip\_internal\a.txt and a separator it makes
  // 41, well under the limit, so that name comes back relative.
  const std::string cwd = R"(C:\Users\ana\app)";
  struct Case {
    std::string path, current_dir, expected;
  } cases[] = {
      // Around the limit: shorter paths stay as they are.
      {drive_path(247), cwd, drive_path(247)},
      {drive_path(248), cwd, R"(\\?\)" + drive_path(248)},
      {drive_path(259), cwd, R"(\\?\)" + drive_path(259)},
      {drive_path(260), cwd, R"(\\?\)" + drive_path(260)},
      {drive_path(261), cwd, R"(\\?\)" + drive_path(261)},
      // Normalised as Windows would before taking the text as it stands.
      {"C:/apps/./old/..//" + tail + "/", cwd, R"(\\?\C:\apps\)" + tail},
      {R"(C:\..\..\)" + tail, cwd, R"(\\?\C:\)" + tail},
      // Shares.
      {R"(\\server\share\)" + tail, cwd, R"(\\?\UNC\server\share\)" + tail},
      {"//server/share/a/../" + tail, cwd, R"(\\?\UNC\server\share\)" + tail},
      {R"(\\server\share\short.txt)", cwd, R"(\\server\share\short.txt)"},
      // Relative names resolve against the current folder, and only the whole counts.
      {R"(temp_zip\_internal\a.txt)", cwd, R"(temp_zip\_internal\a.txt)"},
      {R"(temp_zip\)" + tail, cwd, R"(\\?\C:\Users\ana\app\temp_zip\)" + tail},
      {R"(.\temp_zip/../)" + tail, cwd, R"(\\?\C:\Users\ana\app\)" + tail},
      {"short.txt", drive_path(250), R"(\\?\)" + drive_path(250) + R"(\short.txt)"},
      {"x.txt", R"(\\?\)" + drive_path(250), R"(\\?\)" + drive_path(250) + R"(\x.txt)"},
      {"x.txt", R"(\\?\UNC\srv\sh\)" + tail, R"(\\?\UNC\srv\sh\)" + tail + R"(\x.txt)"},
      {R"(\)" + tail, R"(D:\work)", R"(\\?\D:\)" + tail},
      {R"(\)" + tail, R"(\\srv\sh\work)", R"(\\?\UNC\srv\sh\)" + tail},
      // Already in a device form, or relative to another drive's folder: left alone.
      {R"(\\?\C:\)" + tail, cwd, R"(\\?\C:\)" + tail},
      {R"(\\?\UNC\server\share\)" + tail, cwd, R"(\\?\UNC\server\share\)" + tail},
      {R"(\\.\pipe\)" + tail, cwd, R"(\\.\pipe\)" + tail},
      {"D:" + tail, cwd, "D:" + tail},
      {"", cwd, ""},
      // Characters are counted as Windows counts them (UTF-16), not as bytes.
      {R"(C:\)" + [] { std::string s; for (int i = 0; i < 244; ++i) s += "ñ"; return s; }(), cwd,
       R"(C:\)" + [] { std::string s; for (int i = 0; i < 244; ++i) s += "ñ"; return s; }()},
      {drive_path(246) + "\xF0\x9F\x98\x80", cwd, R"(\\?\)" + drive_path(246) + "\xF0\x9F\x98\x80"},
  };
  // In the last two rows of the table bytes and UTF-16 characters disagree. 3 + 244 two-byte
  // letters are 491 bytes but 247 characters, so that path stays as it is; 246 characters and one
  // four-byte sequence, which counts as two, reach exactly 248 and get the prefix.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::long_path_form(c.path, c.current_dir), c.expected)
        << c.path.size() << " bytes: " << c.path;
  }
}
