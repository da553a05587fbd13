#include "selfupdate/replacement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/recording_cmd.h"
#include "tests/support/test_env.h"

namespace selfupdate {

using platform::PathStyle;

TEST(ReplacementTest, FilesSitBesideTheUpdater) {
  struct Case {
    const char *own, *tmp, *bak, *script;
  } cases[] = {
      {R"(C:\Apps\U.exe)", R"(C:\Apps\U.tmp)", R"(C:\Apps\U.bak)", R"(C:\Apps\U.update.bat)"},
      {R"(C:\Apps\velmora.pull.exe)", R"(C:\Apps\velmora.pull.tmp)", R"(C:\Apps\velmora.pull.bak)",
       R"(C:\Apps\velmora.pull.update.bat)"},
      // No extension, or a leading dot only: the extension is appended.
      {R"(C:\Apps\updater)", R"(C:\Apps\updater.tmp)", R"(C:\Apps\updater.bak)",
       R"(C:\Apps\updater.update.bat)"},
      {R"(C:\Apps\.updater)", R"(C:\Apps\.updater.tmp)", R"(C:\Apps\.updater.bak)",
       R"(C:\Apps\.updater.update.bat)"},
      // A dot in a folder name is not the file's extension.
      {R"(C:\v1.2\updater)", R"(C:\v1.2\updater.tmp)", R"(C:\v1.2\updater.bak)",
       R"(C:\v1.2\updater.update.bat)"},
      {R"(C:\Mis Apps/U.exe)", R"(C:\Mis Apps/U.tmp)", R"(C:\Mis Apps/U.bak)",
       R"(C:\Mis Apps/U.update.bat)"},
  };
  for (const Case& c : cases) {
    ReplacementFiles f = replacement_files(c.own, PathStyle::Windows);
    EXPECT_EQ(f.updater, c.own);
    EXPECT_EQ(f.new_copy, c.tmp);
    EXPECT_EQ(f.backup, c.bak);
    EXPECT_EQ(f.script, c.script);
  }
}

TEST(ReplacementTest, RestartArgumentIsQuotedForTheScript) {
  struct Case {
    const char* name;
    std::optional<std::string> written;
  } cases[] = {
      {"tarvion.zip", "\"tarvion.zip\""},
      // Quotes keep spaces and cmd's special characters literal; only "%" needs doubling.
      {"ventas & compras (v2) ^1 <x> | !y.zip", "\"ventas & compras (v2) ^1 <x> | !y.zip\""},
      {"100%.zip", "\"100%%.zip\""},
      {"%path%.zip", "\"%%path%%.zip\""},
      // What cannot reach the new updater intact is not passed at all.
      {"", std::nullopt},
      {"tar\"vion.zip", std::nullopt},
      {"tarvion.zip\r\ndel x", std::nullopt},
      {"tar\tvion", std::nullopt},
      {"tarvion\x7f", std::nullopt},
      {"tarvion\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch_argument(c.name), c.written);
  }
}

TEST(ReplacementTest, ScriptStartsTheNewUpdaterWithTheRunsArgument) {
  std::string text =
      replacement_script(R"(C:\A\U.tmp)", R"(C:\A\U.exe)", R"(C:\A\U.bak)", "100% & (v2).zip");
  EXPECT_NE(text.find("\r\nstart \"\" %DEST% \"100%% & (v2).zip\"\r\ndel \"%~f0\"\r\n"),
            std::string::npos)
      << text;
  // One that cannot be passed leaves the start line bare, as without one.
  std::string bare = replacement_script(R"(C:\A\U.tmp)", R"(C:\A\U.exe)", R"(C:\A\U.bak)");
  EXPECT_EQ(replacement_script(R"(C:\A\U.tmp)", R"(C:\A\U.exe)", R"(C:\A\U.bak)", "a\"b"), bare);
  EXPECT_NE(bare.find("\r\nstart \"\" %DEST%\r\n"), std::string::npos);
}

TEST(ReplacementTest, ScriptTextQuotesEveryPathUse) {
  std::string text =
      replacement_script(R"(C:\Mis Apps\U.tmp)", R"(C:\Mis Apps\U.exe)", R"(C:\Mis Apps\U.bak)");
  EXPECT_EQ(text,
            "@echo off\r\n"
            "setlocal\r\n"
            "set SRC=\"C:\\Mis Apps\\U.tmp\"\r\n"
            "set DEST=\"C:\\Mis Apps\\U.exe\"\r\n"
            "set BACK=\"C:\\Mis Apps\\U.bak\"\r\n"
            "ping 127.0.0.1 -n 2 >nul\r\n"
            "if exist %BACK% del /f /q %BACK%\r\n"
            "if exist %DEST% move /y %DEST% %BACK%\r\n"
            "move /y %SRC% %DEST%\r\n"
            "start \"\" %DEST%\r\n"
            "del \"%~f0\"\r\n");
}

TEST(ReplacementTest, PercentInAPathIsDoubledOnlyInTheSetLines) {
  std::string text = replacement_script(R"(C:\100%\%PATH%\U.tmp)", R"(C:\100%\%PATH%\U.exe)",
                                        R"(C:\100%\%PATH%\U.bak)");
  EXPECT_EQ(text,
            "@echo off\r\n"
            "setlocal\r\n"
            "set SRC=\"C:\\100%%\\%%PATH%%\\U.tmp\"\r\n"
            "set DEST=\"C:\\100%%\\%%PATH%%\\U.exe\"\r\n"
            "set BACK=\"C:\\100%%\\%%PATH%%\\U.bak\"\r\n"
            "ping 127.0.0.1 -n 2 >nul\r\n"
            "if exist %BACK% del /f /q %BACK%\r\n"
            "if exist %DEST% move /y %DEST% %BACK%\r\n"
            "move /y %SRC% %DEST%\r\n"
            "start \"\" %DEST%\r\n"
            "del \"%~f0\"\r\n");
}

TEST(ReplacementTest, PathsOutsideAsciiAreWrittenAsUtf8) {
  std::string text = replacement_script("C:\\Año\\ü.tmp", "C:\\Año\\ü.exe", "C:\\Año\\ü.bak");
  EXPECT_NE(text.find("set SRC=\"C:\\A\xc3\xb1o\\\xc3\xbc.tmp\"\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, 3), "@ec");  // no byte-order mark
}

namespace {

// The real start: the updater's file, its new copy and the script in a scratch folder.
class ReplacementStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = platform::get_env("PATH");
    ASSERT_TRUE(platform::create_dirs(folder_));
    own_path_ = platform::join_path(folder_, "velmora pull.exe");
    new_copy_ = platform::join_path(folder_, "velmora pull.tmp");
    script_ = platform::join_path(folder_, "velmora pull.update.bat");
  }
  void TearDown() override { platform::set_env("PATH", saved_path_); }

  // The started process is not waited for: poll for what it leaves behind.
  template <typename Done>
  bool wait_until(Done done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  test_env::ScratchDir dir_{/*enter=*/true};
  std::string folder_ = dir_ / "Mis Apps";
  std::string saved_path_, own_path_, new_copy_, script_;
};

}  // namespace

#ifndef _WIN32
TEST_F(ReplacementStartTest, WritesTheScriptAndStartsCmdOnIt) {
  std::string record = test_env::install_recording_cmd(dir_ / "bin");
  // A script left by an earlier run is truncated, not appended to.
  test_env::write_file(script_, std::string(4000, 'x'));
  auto started = start_replacement(own_path_, new_copy_);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(test_env::wait_for_record(record), "/C\n" + script_ + "\n");
  EXPECT_EQ(
      test_env::read_file(script_),
      replacement_script(new_copy_, own_path_, platform::join_path(folder_, "velmora pull.bak")));
}

TEST_F(ReplacementStartTest, CmdThatCannotStartIsAnErrorAndLeavesTheScript) {
  platform::set_env("PATH", dir_.path());  // no cmd anywhere
  auto started = start_replacement(own_path_, new_copy_);
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().text().empty());
  EXPECT_TRUE(platform::path_exists(script_));
}
#else
// Under Windows the script really runs: it swaps the files and starts the new copy, here
// the stand-in application, which records its arguments in the working folder.
TEST_F(ReplacementStartTest, ScriptSwapsTheFilesStartsTheNewCopyAndDeletesItself) {
  std::string built_dir = platform::parent_path(platform::own_executable_path().value()).value();
  std::string backup = platform::join_path(folder_, "velmora pull.bak");
  test_env::write_file(own_path_, "old updater");
  test_env::write_file(backup, "backup of an earlier update");
  test_env::write_file(new_copy_,
                       test_env::read_file(platform::join_path(built_dir, "fake_app.exe")));
  std::string new_bytes = test_env::read_file(new_copy_);

  // The run's argument reaches the new copy whole, cmd's special characters and all.
  auto started = start_replacement(own_path_, new_copy_, "ventas & (v2) ^1 !x.zip");
  ASSERT_TRUE(started.has_value()) << started.error().text();
  ASSERT_TRUE(wait_until(
      [&] { return platform::path_exists("launched.txt") && !platform::path_exists(script_); }));
  EXPECT_EQ(test_env::read_file("launched.txt"), "[ventas & (v2) ^1 !x.zip]\nend\n");
  EXPECT_EQ(test_env::read_file(own_path_), new_bytes);
  EXPECT_EQ(test_env::read_file(backup), "old updater");
  EXPECT_FALSE(platform::path_exists(new_copy_));
}
#endif

TEST_F(ReplacementStartTest, ScriptThatCannotBeWrittenStartsNothing) {
#ifndef _WIN32
  std::string record = test_env::install_recording_cmd(dir_ / "bin");
#endif
  // Something standing at the script's path that a file cannot replace.
  ASSERT_TRUE(platform::create_dirs(script_));
  auto started = start_replacement(own_path_, new_copy_);
  ASSERT_FALSE(started.has_value());
  auto direct = platform::write_file(script_, "x");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(started.error().text(), direct.error().text());
#ifndef _WIN32
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(platform::path_exists(record));
#endif
}

}  // namespace selfupdate
