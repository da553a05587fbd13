/*
 * Runs launch_application against a small recording application and compares the returned status
 * and outcome, the console transcript and the recorded arguments. The tests share a fixture that
 * enters a scratch folder, so the relative names "_internal" and "launched.txt" resolve there. The
 * transcript has to be built before the call to catch its messages. The launch does not wait for
 * the application, so the record is read through a waiting helper.
 */
#include "launch/launch.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/launch_env.h"
#include "tests/support/recording_cmd.h"
#include "tests/support/test_env.h"

namespace launch {

namespace {

// The stand-in application built beside the test binary; it records its arguments in
// launched.txt in the working folder.
std::string fake_app_path() {
  // Built from the test binary's own path, because the fixture has already changed the working
  // folder.
  std::string dir = platform::parent_path(platform::own_executable_path().value()).value();
#ifdef _WIN32
  return platform::join_path(dir, "fake_app.exe");
#else
  return platform::join_path(dir, "fake_app");
#endif
}

// The order of the members matters: the scratch folder is entered before the launch environment is
// built, and left only after that environment is torn down.
class LaunchTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running without the folder that the hiding step
  // works on.
  void SetUp() override { ASSERT_TRUE(platform::create_dirs("_internal")); }

  test_env::ScratchDir dir_{/*enter=*/true};
  test_env::LaunchEnv launch_env_;
};

}  // namespace

TEST_F(LaunchTest, NormalLaunchGoesThroughTheCommandInterpreter) {
  test_env::Transcript transcript;
  // nullopt selects the normal mode; any string, even an empty one, selects the error mode.
  run::RunEnd end = launch_application(std::nullopt, fake_app_path(), run::UpdaterSettings{});
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_EQ(end.outcome, "la aplicación se inició en modo normal");
  EXPECT_EQ(transcript.all(), "🚀 Ejecutando: " + fake_app_path() + "\n");
  // Arguments are recorded one to a line in brackets before "end", so "end" alone proves there
  // were none.
  EXPECT_EQ(test_env::wait_for_launch_record(), "end\n");
#ifndef _WIN32
  // The mark shows that the hiding step ran on this folder before the start.
  EXPECT_TRUE(platform::path_exists("_internal.hidden-mark"));
#endif
}

TEST_F(LaunchTest, ErrorModeHandsOverTheMessageAsOneArgument) {
  // Texts that are easily damaged when a command line is put together: inner quotes, doubled
  // backslashes, a backslash at the very end that could swallow a closing quote, an empty argument
  // that could vanish, and plain spaces.
  const char* messages[] = {
      R"(Error al conectar al servidor FTP: Connection error: "quoted" C:\dir\ a\\b\)",
      "",
      "sin espacios",
  };
  // The last round's record is removed first, or it could be read in place of the new one.
  for (const char* message : messages) {
    (void)platform::remove_file("launched.txt");
    test_env::Transcript transcript;
    // The empty message still makes an optional that holds a value, so it takes the error path
    // like the others.
    run::RunEnd end = launch_application(message, fake_app_path(), run::UpdaterSettings{});
    EXPECT_EQ(end.exit_status, 1);
    EXPECT_EQ(transcript.all(),
              std::string("ERR:El proceso finaliz con errores. Motivo: ") + message +
                  "\nEjecutando con error: " + fake_app_path() + "\n");
    // For the empty message this expects "[-no]", then "[]", then "end": the second argument is
    // there, with nothing in it.
    EXPECT_EQ(test_env::wait_for_launch_record(), std::string("[-no]\n[") + message + "]\nend\n");
  }
}

// A text of several lines (every source that failed, one to a line) keeps its line ends, and
// each line is printable; the run's log gets it on one line.
TEST_F(LaunchTest, ErrorModeKeepsTheLinesOfTheMessage) {
  const std::string R = "\uFFFD";
  // Holds an escape byte inside the second line and a carriage return at the end of the third,
  // next to the two line ends that must survive.
  std::string message = "Ninguna fuente sirvio la actualizacion:\nftp://a:21: x\x1b[2J\n"
                        "https://b:443/p: y\r";
  // Each control character becomes one U+FFFD; the "[2J" after the escape byte is ordinary text
  // and stays.
  std::string shown = "Ninguna fuente sirvio la actualizacion:\nftp://a:21: x" + R +
                      "[2J\nhttps://b:443/p: y" + R;
  test_env::Transcript transcript;
  run::RunEnd end = launch_application(message, fake_app_path(), run::UpdaterSettings{});
  EXPECT_EQ(end.exit_status, 1);
  // The outcome passes the whole failure through platform::printable without splitting it first,
  // so its line ends are replaced too.
  EXPECT_EQ(end.outcome.find('\n'), std::string::npos) << end.outcome;
  EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + shown + "]\nend\n");
}

TEST_F(LaunchTest, ErrorModeHandsOverServerTextPrintable) {
  const std::string R = "\uFFFD";
  std::string message = "Error al iniciar sesin en el servidor FTP: Invalid response: [530] "
                        "530 \x1b]52;c;ZWNobyBoaQ==\x07\x1b]0;t\x07\x1b[2J\xc2\x9b\x9b\u202Eok";
  // One U+FFFD for each replaced item: the escape bytes, the bell characters, then three in a row
  // before "ok" for the encoded C1 control (c2 9b), the stray byte 9b that is not valid UTF-8, and
  // the bidirectional override.
  std::string shown = "Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 " +
                      R + "]52;c;ZWNobyBoaQ==" + R + R + "]0;t" + R + R + "[2J" + R + R + R + "ok";
  test_env::Transcript transcript;
  run::RunEnd end = launch_application(message, fake_app_path(), run::UpdaterSettings{});
  EXPECT_EQ(end.exit_status, 1);
  // This message has no line end, so the outcome, the console line and the argument all carry the
  // same text.
  EXPECT_EQ(end.outcome, "la aplicación se inició en modo error: " + shown);
  EXPECT_EQ(transcript.err(), "El proceso finaliz con errores. Motivo: " + shown + "\n");
  EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + shown + "]\nend\n");
}

// cmd expands %NAME% in its command line, with no escape for "%"; such a path is started
// directly, without arguments.
TEST_F(LaunchTest, APathWithPercentStartsTheApplicationDirectly) {
#ifndef _WIN32
  // A cmd that starts nothing: a record from the application proves the direct start.
  (void)test_env::install_recording_cmd(dir_ / "bin");
#endif
  // Two names with a closed %NAME% pair and one with a lone "%": a single "%" anywhere in the path
  // is enough for the direct start.
  for (const char* folder : {"Ventas %OS% 2024", "a%windir%b", "Tools 100%"}) {
    (void)platform::remove_file("launched.txt");
    std::string exe = platform::join_path(platform::join_path(dir_.path(), folder), "app.exe");
    ASSERT_TRUE(platform::create_dirs(*platform::parent_path(exe)));
    test_env::install_fake_app(exe);
    test_env::Transcript transcript;
    run::RunEnd end = launch_application(std::nullopt, exe, run::UpdaterSettings{});
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(transcript.all(), "🚀 Ejecutando: " + exe + "\n");
    EXPECT_EQ(test_env::wait_for_launch_record(), "end\n") << folder;
  }
#ifndef _WIN32
  // No argument file from the recording cmd means that none of the three rounds went through it.
  EXPECT_FALSE(platform::path_exists(platform::join_path(dir_ / "bin", "cmd-args.txt")));
#endif
}

TEST_F(LaunchTest, MissingExecutableStartsNothing) {
  test_env::Transcript transcript;
  std::string missing = platform::join_path(dir_.path(), "nada.exe");
  run::RunEnd end = launch_application(std::nullopt, missing, run::UpdaterSettings{});
  EXPECT_EQ(end.exit_status, 1);
  EXPECT_EQ(end.outcome, "no se encuentra el ejecutable de la aplicación");
  EXPECT_EQ(transcript.all(), "ERR:Error grave: No se encuentra el fichero ejecutable: " + missing + "\n");
  // The existence check comes before the hiding step, so a missing application leaves the folder
  // unmarked.
  EXPECT_FALSE(platform::path_exists("_internal.hidden-mark"));
}

// The check asks only whether something exists at the path, so a folder passes. The result of the
// start is discarded, which is why the status is still 0.
TEST_F(LaunchTest, AFolderNamedLikeTheExecutablePassesTheCheck) {
  ASSERT_TRUE(platform::create_dirs("app.exe"));
  test_env::Transcript transcript;
  run::RunEnd end = launch_application(std::nullopt, platform::join_path(dir_.path(), "app.exe"),
                                       run::UpdaterSettings{});
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_NE(transcript.out().find("🚀 Ejecutando: "), std::string::npos);
}

#ifndef _WIN32
TEST_F(LaunchTest, AttribThatCannotStartEndsWith101) {
  // The search path now holds only the scratch folder, so the hiding step cannot be started.
  platform::set_env("PATH", dir_.path());  // no attrib anywhere
  test_env::Transcript transcript;
  run::RunEnd end = launch_application(std::nullopt, fake_app_path(), run::UpdaterSettings{});
  EXPECT_EQ(end.exit_status, 101);
  EXPECT_NE(transcript.err().find("Error al ejecutar el comando"), std::string::npos);
  // Empty standard output shows that the run ended before the line announcing the application.
  EXPECT_EQ(transcript.out(), "");
}
#endif

}  // namespace launch
