#include "driver/identity.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace driver {

using platform::PathStyle;

// Covers the whole chain from argument to executable name. The base name ends at the first dot, so
// "mi.app.zip" gives "mi" and "mi.exe", while ".zip" leaves an empty base and just ".exe".
// Arguments after the first change nothing.
TEST(IdentityTest, NamesFromTheArgument) {
  run::UpdaterSettings settings;
  struct Case {
    std::vector<std::string> args;
    const char *app, *base, *exe;
  } cases[] = {
      {{"u.exe"}, "tarvion", "tarvion", "tarvion.exe"},
      {{"u.exe", "Tarvion.ZIP"}, "tarvion.zip", "tarvion", "tarvion.exe"},
      {{"u.exe", "mi.app.zip"}, "mi.app.zip", "mi", "mi.exe"},
      {{"u.exe", ".zip"}, ".zip", "", ".exe"},
      {{"u.exe", ""}, "", "", ".exe"},
      {{"u.exe", "ÑANDÚ.zip", "other", "args"}, "ñandú.zip", "ñandú", "ñandú.exe"},
  };
  for (const Case& c : cases) {
    run::RunContext ctx;
    ctx.app_name = app_name_from_args(c.args, settings);
    EXPECT_EQ(ctx.app_name, c.app);
    EXPECT_EQ(ctx.base_name(), c.base);
    EXPECT_EQ(ctx.exe_name(), c.exe);
    EXPECT_EQ(
        application_exe_path(ctx.exe_name(), R"(C:\Apps\u.exe)", settings, PathStyle::Windows),
        std::string(R"(C:\Apps\)") + c.exe);
  }
}

// The temp folder is left once and only on an exact match: "Temp" and "temp2" stay, and
// "temp\temp" loses just its last level.
TEST(IdentityTest, FolderAndExecutablePath) {
  run::UpdaterSettings settings;
  struct Case {
    const char *own_path, *folder, *exe_path;
  } cases[] = {
      {R"(C:\Apps\u.exe)", R"(C:\Apps)", R"(C:\Apps\tarvion.exe)"},
      {R"(C:\Apps\temp\u.exe)", R"(C:\Apps)", R"(C:\Apps\tarvion.exe)"},
      {R"(C:\Apps\Temp\u.exe)", R"(C:\Apps\Temp)", R"(C:\Apps\Temp\tarvion.exe)"},
      {R"(C:\Apps\temp2\u.exe)", R"(C:\Apps\temp2)", R"(C:\Apps\temp2\tarvion.exe)"},
      {R"(C:\Apps\temp\temp\u.exe)", R"(C:\Apps\temp)", R"(C:\Apps\temp\tarvion.exe)"},
      {R"(C:\temp\u.exe)", R"(C:\)", R"(C:\tarvion.exe)"},
      {R"(C:\u.exe)", R"(C:\)", R"(C:\tarvion.exe)"},
      {R"(C:\Mis Apps\u.exe)", R"(C:\Mis Apps)", R"(C:\Mis Apps\tarvion.exe)"},
      {"u.exe", ".", R"(.\tarvion.exe)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(application_exe_path("tarvion.exe", c.own_path, settings, PathStyle::Windows),
              c.exe_path)
        << c.own_path;
  }
  // The same step out of the temp folder with POSIX separators: "/opt/app/temp" becomes
  // "/opt/app".
  EXPECT_EQ(application_exe_path("tarvion.exe", "/opt/app/temp/u", settings, PathStyle::Posix),
            "/opt/app/tarvion.exe");
}

TEST(IdentityTest, OwnPathFailureIsFatalAfterTheFirstLine) {
  test_env::Transcript transcript;
  run::RunContext ctx;
  // The lambda takes the place of the system's lookup and fails, which a real run could not be
  // made to do at will.
  auto o = establish_identity(ctx, {"u.exe", "App"}, run::UpdaterSettings{}, [] {
    return std::expected<std::string, platform::SysError>(
        std::unexpected(platform::SysError{2, "not found"}));
  });
  EXPECT_TRUE(test_env::stopped_with(o, run::Stop::Kind::Fatal));
  // The name is printed before the path is asked for, so its line is there, while the final path's
  // line is not.
  EXPECT_EQ(transcript.all(), "APP procesando: app\n");
}

TEST(IdentityTest, EstablishPrintsNameAndFinalPath) {
  test_env::Transcript transcript;
  run::RunContext ctx;
  auto o = establish_identity(ctx, {"u"}, run::UpdaterSettings{}, [] {
    return std::expected<std::string, platform::SysError>(std::string("/opt/app/u"));
  });
  ASSERT_TRUE(o.has_value());
  // Joined in the native style, as establish_identity() does by default, so the expected separator
  // follows the platform.
  std::string expected_path = platform::join_path("/opt/app", "tarvion.exe");
  EXPECT_EQ(ctx.exe_path, expected_path);
  EXPECT_EQ(ctx.updater_file, "u");
  // With no argument after the program's name, the built-in default is the name printed.
  EXPECT_EQ(transcript.all(), "APP procesando: tarvion\nRuta final: " + expected_path + "\n");
}

}  // namespace driver
