#include "platform/lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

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

// A link or a folder planted at the name is replaced by a lock file of our own: nothing is
// locked through a link, created at its target or removed from the folder it points to.
TEST(FileLockTest, LinkOrFolderAtTheNameIsReplaced) {
  test_env::ScratchDir outside;
  test_env::write_file(outside / "victim.txt", "not ours");
  ASSERT_TRUE(create_dirs(outside / "folder"));
  test_env::write_file(outside / "folder/keep.txt", "keep");
  const struct {
    const char* name;
    std::string link_to;  // empty: a real folder with a file in it
    bool to_folder;
  } cases[] = {
      {"to a file", outside / "victim.txt", false},
      {"to nothing", outside / "missing.txt", false},
      {"to a folder", outside / "folder", true},
      {"a folder", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_env::ScratchDir dir(/*enter=*/true);
    if (c.link_to.empty()) {
      test_env::make_tree(".", {{"actualizacion.lock/inner.txt", "x"}});
    } else if (!test_env::make_symlink(c.link_to, "actualizacion.lock", c.to_folder)) {
      continue;  // Wine makes no links: the folder case still runs
    }
    auto lock = try_lock_file("actualizacion.lock");
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->has_value());
    EXPECT_EQ(entry_kind("actualizacion.lock"), FileKind::File);
    // And a second try finds it held, as any lock file.
    auto again = try_lock_file("actualizacion.lock");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_FALSE(path_exists(outside / "missing.txt"));
  EXPECT_EQ(test_env::read_tree(outside.path()),
            (test_env::Tree{{"victim.txt", "not ours"}, {"folder/", ""}, {"folder/keep.txt", "keep"}}));
}

}  // namespace
}  // namespace platform
