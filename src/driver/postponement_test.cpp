#include "driver/postponement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "driver/banner.h"
#include "driver/run.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/launch_env.h"
#include "tests/support/test_env.h"

namespace driver {

using namespace std::chrono_literals;

namespace {

const std::string kMarker = "posponer.update";
const std::string kPostponedLine =
    "Actualizacion pospuesta: se volvera a intentar pasada 24 horas desde posponer.update.\n";
const std::string kRemovedLine = "Marcador de posposicion antiguo eliminado: posponer.update\n";

// Whether the check stops the run before updating, the application started as it is.
bool postponed(const run::UpdaterSettings& settings) {
  auto checked = check_postponement(settings);
  EXPECT_TRUE(checked || checked.error().kind == run::Stop::Kind::NotYet);
  return !checked;
}

// Dates an entry `age` before now (a negative age lies in the future).
void set_age(const std::string& path, std::chrono::system_clock::duration age) {
  auto set = platform::set_modified_time(path, platform::now() - age);
  ASSERT_TRUE(set.has_value()) << set.error().text();
}

// The error the system gives for removing a folder as if it were a file, as the user sees it.
std::string folder_removal_error() {
  EXPECT_TRUE(platform::create_dirs("probe-folder"));
  auto removed = platform::remove_file("probe-folder");
  EXPECT_FALSE(removed.has_value());
  (void)platform::remove_dir("probe-folder");
  return removed ? "" : removed.error().text();
}

}  // namespace

TEST(PostponementTest, NoMarkerIsANormalRunWithoutAWord) {
  test_env::ScratchDir dir(/*enter=*/true);
  test_env::Transcript transcript;
  EXPECT_FALSE(postponed(run::UpdaterSettings{}));
  EXPECT_EQ(transcript.all(), "");
}

TEST(PostponementTest, AgeDecidesWhateverTheContent) {
  struct Case {
    const char* what;
    std::chrono::system_clock::duration age;
    std::string content;
    bool postponed;
  } cases[] = {
      {"just written", 0s, "pospuesto por errores de descompresión\n", true},
      {"one second short of a day", 86399s, "pospuesto por errores de descompresión\n", true},
      // The fraction is dropped, not rounded up to the full day.
      {"a day less half a second", 86399s + 500ms, "x", true},
      {"empty", 3600s, "", true},
      {"odd bytes", 3600s, std::string("\0\xff\xfe garbage\r\n", 14), true},
      {"exactly a day", 86400s, "pospuesto por errores de descompresión\n", false},
      {"a week", 7 * 86400s, "", false},
      {"dated in the future", -3600s, "pospuesto por errores de descompresión\n", false},
      {"a second in the future", -1s, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::ScratchDir dir(/*enter=*/true);
    test_env::write_file(kMarker, c.content);
    set_age(kMarker, c.age);
    test_env::Transcript transcript;
    EXPECT_EQ(postponed(run::UpdaterSettings{}), c.postponed);
    EXPECT_EQ(transcript.all(), c.postponed ? kPostponedLine : kRemovedLine);
    // A postponing marker stays untouched; an old one is gone.
    EXPECT_EQ(platform::path_exists(kMarker), c.postponed);
  }
}

TEST(PostponementTest, PeriodComesFromTheSettings) {
  test_env::ScratchDir dir(/*enter=*/true);
  run::UpdaterSettings settings;
  settings.postpone_secs = 60;
  test_env::write_file(kMarker, "");
  set_age(kMarker, 59s);
  {
    test_env::Transcript transcript;
    EXPECT_TRUE(postponed(settings));
  }
  set_age(kMarker, 60s);
  test_env::Transcript transcript;
  EXPECT_FALSE(postponed(settings));
  EXPECT_EQ(transcript.all(), kRemovedLine);
}

TEST(PostponementTest, FolderNamedLikeTheMarkerPostponesWhileYoung) {
  test_env::ScratchDir dir(/*enter=*/true);
  ASSERT_TRUE(platform::create_dirs(kMarker));
  set_age(kMarker, 10s);
  test_env::Transcript transcript;
  EXPECT_TRUE(postponed(run::UpdaterSettings{}));
  EXPECT_EQ(transcript.all(), kPostponedLine);
}

TEST(PostponementTest, OldFolderCannotBeRemovedAndIsReportedOnEveryRun) {
  test_env::ScratchDir dir(/*enter=*/true);
  std::string error = folder_removal_error();
  ASSERT_TRUE(platform::create_dirs(kMarker));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    set_age(kMarker, 86400s);
    test_env::Transcript transcript;
    EXPECT_FALSE(postponed(run::UpdaterSettings{}));
    EXPECT_EQ(
        transcript.all(),
        "ERR:No se pudo eliminar el marcador de posposicion posponer.update: " + error + "\n");
    EXPECT_TRUE(platform::path_exists(kMarker));
  }
}

TEST(PostponementTest, WrittenMarkerHoldsTheFixedTextAndRestartsThePeriod) {
  test_env::ScratchDir dir(/*enter=*/true);
  // An old marker left behind is truncated and dated anew.
  test_env::write_file(kMarker, std::string(500, 'z'));
  set_age(kMarker, 2 * 86400s);
  {
    test_env::Transcript transcript;
    write_postponement_marker(run::UpdaterSettings{});
    EXPECT_EQ(transcript.all(), "⏰ Marcador de posposición creado para reintentar en 24 horas\n");
  }
  std::string content = test_env::read_file(kMarker);
  EXPECT_EQ(content.size(), 40u);
  EXPECT_EQ(content, "pospuesto por errores de descompresi\xc3\xb3n\n");

  test_env::Transcript transcript;
  EXPECT_TRUE(postponed(run::UpdaterSettings{}));
}

TEST(PostponementTest, WriteFailureIsReportedOnStandardError) {
  test_env::ScratchDir dir(/*enter=*/true);
  ASSERT_TRUE(platform::create_dirs(kMarker));
  auto direct = platform::write_file(kMarker, "x");
  ASSERT_FALSE(direct.has_value());
  test_env::Transcript transcript;
  write_postponement_marker(run::UpdaterSettings{});
  EXPECT_EQ(transcript.all(), "ERR:⚠️ No se pudo crear marcador de posposición: " +
                                  direct.error().text() + "\n");
}

namespace {

// A postponed run, end to end in the process: the settings point at a port where nothing
// listens, so any attempt to reach the server would show up as a connection line.
class PostponedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_path_ = dir_ / "tarvion.exe";
    test_env::install_fake_app(exe_path_);
  }

  test_env::ScratchDir dir_{/*enter=*/true};
  test_env::LaunchEnv launch_env_;
  std::string exe_path_;
};

}  // namespace

TEST_F(PostponedRunTest, LaunchesAtOnceWithoutContactingTheServer) {
  test_env::write_file(kMarker, "");
  set_age(kMarker, 3600s);
  run::UpdaterSettings settings;
  settings.server_host = "127.0.0.1";
  settings.server_port = 1;  // nothing listens there
  std::string own_path = dir_ / "u.exe";

  test_env::Transcript transcript;
  int status = run_main({own_path}, settings,
                        [&] { return std::expected<std::string, platform::SysError>(own_path); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(transcript.all(), banner_text() + "APP procesando: tarvion\n" +
                                  "Ruta final: " + exe_path_ + "\n" + kPostponedLine +
                                  "🚀 Ejecutando: " + exe_path_ + "\n");
  // Launched with the flag clear: no arguments at all.
  EXPECT_EQ(test_env::wait_for_launch_record(), "end\n");
  EXPECT_TRUE(platform::path_exists(kMarker));
}

}  // namespace driver
