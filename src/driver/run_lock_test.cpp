/*
 * Runs take_run_lock against a free lock, a lock let go during the wait, a lock held past the
 * bound, a folder in the lock's place and a path that cannot be opened. Each test first enters a
 * scratch folder, because the lock's name is relative to the working folder. The second updater is
 * a second open of the same file, through hold_lock. The sleeper lists the pauses asked for, and
 * the transcript collects the console's text, with standard error marked "ERR:".
 */
#include "driver/run_lock.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace driver {
namespace {

using namespace std::chrono_literals;

const char* const kWaitLine =
    "🔒 Otra copia del actualizador está trabajando en esta carpeta; se espera a que "
    "termine...\n";

// The pauses divide the bound evenly: four of 250 ms bring the count to 1000 ms, and the fifth try
// gives up. The lock file keeps its default name.
run::UpdaterSettings short_waits() {
  run::UpdaterSettings s;
  s.lock_wait_secs = 1;
  s.lock_poll_ms = 250;
  return s;
}

// The other updater: another open of the same lock file.
platform::FileLock hold_lock() {
  // This name must equal the default of `lock_file`; with another one the two would lock different
  // files and no run would wait.
  auto held = platform::try_lock_file("actualizacion.lock");
  EXPECT_TRUE(held && held->has_value());
  // EXPECT_TRUE lets the function go on after a failure, so an absent lock must not be read here.
  return held && *held ? std::move(**held) : platform::FileLock();
}

TEST(RunLockTest, FreeLockIsTakenAtOnceAndSilently) {
  test_env::ScratchDir dir(/*enter=*/true);
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  auto o = take_run_lock(short_waits());
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->lock.held());
  EXPECT_FALSE(o->waited);
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_EQ(transcript.all(), "");
}

TEST(RunLockTest, WaitsWithOneLineUntilTheOtherUpdaterLetsGo) {
  test_env::ScratchDir dir(/*enter=*/true);
  platform::FileLock other = hold_lock();
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  // Let go in the third pause: tries one to three find the lock held, and the fourth takes it with
  // 750 ms counted, under the bound.
  sleeper.after_each = [&] {
    if (sleeper.waits.size() == 3) other.release();
  };
  auto o = take_run_lock(short_waits());
  ASSERT_TRUE(o.has_value()) << test_env::outcome_text(o);
  EXPECT_TRUE(o->waited);
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>{250ms, 250ms, 250ms}));
  EXPECT_EQ(transcript.all(), kWaitLine);
}

TEST(RunLockTest, GivesUpAfterTheBoundWithTheReason) {
  test_env::ScratchDir dir(/*enter=*/true);
  platform::FileLock other = hold_lock();
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  auto o = take_run_lock(short_waits());
  const std::string text =
      "Otra copia del actualizador sigue trabajando en esta carpeta tras 1 segundos de espera; "
      "se inicia la aplicación sin actualizar";
  ASSERT_TRUE(test_env::stopped_with(o, run::Stop::Kind::LaunchInErrorMode));
  EXPECT_EQ(o.error().text, text);
  EXPECT_EQ(sleeper.waits.size(), 4u);  // 1 s in pauses of 250 ms
  EXPECT_EQ(transcript.all(), std::string(kWaitLine) + "ERR:" + text + "\n");
  // Giving up leaves the other updater's lock as it was.
  EXPECT_TRUE(other.held());
}

// A folder at the lock's name is no lock: it goes and a lock file is made.
TEST(RunLockTest, FolderAtTheLocksNameIsReplaced) {
  test_env::ScratchDir dir(/*enter=*/true);
  // The folder has a file in it, so replacing it takes more than removing an empty folder.
  test_env::make_tree(".", {{"actualizacion.lock/left.txt", "x"}});
  test_env::Transcript transcript;
  auto o = take_run_lock(short_waits());
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_TRUE(o->lock.held());
  EXPECT_FALSE(o->waited);
  EXPECT_EQ(platform::entry_kind("actualizacion.lock"), platform::FileKind::File);
  EXPECT_EQ(transcript.all(), "");
}

TEST(RunLockTest, LockFileThatCannotBeOpenedEndsTheRun) {
  test_env::ScratchDir dir(/*enter=*/true);
  run::UpdaterSettings settings = short_waits();
  settings.lock_file = "missing/actualizacion.lock";  // in a folder that is not there
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  auto o = take_run_lock(settings);
  ASSERT_TRUE(test_env::stopped_with(o, run::Stop::Kind::LaunchInErrorMode));
  const std::string& text = o.error().text;
  EXPECT_TRUE(
      text.starts_with("No se pudo abrir el archivo de bloqueo missing/actualizacion.lock: "))
      << text;
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
  EXPECT_EQ(transcript.all(), "ERR:" + text + "\n");
  // A failed open is not a held lock: it stops the run at the first try, without a pause.
  EXPECT_TRUE(sleeper.waits.empty());
}

}  // namespace
}  // namespace driver
