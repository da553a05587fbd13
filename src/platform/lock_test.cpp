#include "platform/lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/test_env.h"

namespace platform {
namespace {

// Two opens of the lock file exclude each other even within one process, so one test
// process can play both updaters.
TEST(FileLockTest, OneHolderAtATimeAndALeftFileBlocksNobody) {
  test_env::ScratchDir dir(/*enter=*/true);
  // What a killed holder leaves: the file, held by no one.
  test_env::write_file("actualizacion.lock", "");

  auto first = try_lock_file("actualizacion.lock");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());

  auto second = try_lock_file("actualizacion.lock");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->has_value());

  (*first)->release();
  EXPECT_FALSE((*first)->held());
  auto third = try_lock_file("actualizacion.lock");
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_TRUE(third->has_value());

  // Dropping the lock releases it too.
  { FileLock moved = std::move(**third); }
  auto fourth = try_lock_file("actualizacion.lock");
  ASSERT_TRUE(fourth && fourth->has_value());
}

TEST(FileLockTest, MissingFileIsCreated) {
  test_env::ScratchDir dir(/*enter=*/true);
  auto lock = try_lock_file("actualizacion.lock");
  ASSERT_TRUE(lock && lock->has_value());
  EXPECT_TRUE(path_exists("actualizacion.lock"));
}

TEST(FileLockTest, FolderAtTheNameIsAnError) {
  test_env::ScratchDir dir(/*enter=*/true);
  ASSERT_TRUE(create_dirs("actualizacion.lock"));
  auto lock = try_lock_file("actualizacion.lock");
  EXPECT_FALSE(lock);
}

// The application the run starts outlives the updater: if it carried the lock on, every
// start after it would wait for the application to be closed.
TEST(FileLockTest, ProgramsStartedMeanwhileDoNotKeepTheLock) {
  test_env::ScratchDir dir;
  const std::string path = dir / "actualizacion.lock";
  auto lock = try_lock_file(path);
  ASSERT_TRUE(lock && lock->has_value());
#ifdef _WIN32
  auto started =
      spawn_detached("cmd", {"/C", "ping -n 3 127.0.0.1 >nul"}, /*system_program=*/true);
#else
  auto started = spawn_detached("sleep", {"2"}, /*system_program=*/true);
#endif
  ASSERT_TRUE(started) << started.error().text();
  (*lock)->release();
  auto again = try_lock_file(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->has_value()) << "the started program holds the lock";
}

// A link planted at the name must neither be locked through nor create its target.
TEST(FileLockTest, LinkAtTheNameIsNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "creating links needs a privilege on Windows";
#else
  test_env::ScratchDir dir(/*enter=*/true);
  test_env::write_file("victim.txt", "not ours");
  std::filesystem::create_symlink("victim.txt", "actualizacion.lock");
  std::filesystem::create_symlink("missing.txt", "other.lock");
  EXPECT_FALSE(try_lock_file("actualizacion.lock"));
  EXPECT_FALSE(try_lock_file("other.lock"));
  EXPECT_FALSE(path_exists("missing.txt"));
  EXPECT_EQ(test_env::read_file("victim.txt"), "not ours");
  // The victim itself is not held either.
  auto victim = try_lock_file("victim.txt");
  ASSERT_TRUE(victim && victim->has_value());
#endif
}

}  // namespace
}  // namespace platform
