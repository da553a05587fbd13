#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/unicode.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace platform {
namespace {

using test_env::read_file;
using test_env::write_file;

// Links made the way someone else who may write in the folder would make them. False when
// the system (Wine, say) cannot make that kind.
bool make_symlink(const std::string& target, const std::string& link, bool to_folder) {
#ifdef _WIN32
  DWORD flags = (to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return CreateSymbolicLinkW(to_wide(link).c_str(), to_wide(target).c_str(), flags) != 0 &&
         is_link(link);
#else
  (void)to_folder;
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

bool make_hard_link(const std::string& target, const std::string& link) {
#ifdef _WIN32
  return CreateHardLinkW(to_wide(link).c_str(), to_wide(target).c_str(), nullptr) != 0;
#else
  return ::link(target.c_str(), link.c_str()) == 0;
#endif
}

// The writers a run uses: a whole file at once, a file kept open while data arrives, and
// a guarded one (a signed package, the updater's copy).
void write_whole(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::write_file(path, text)) << path;
}
void write_open(const std::string& path, const std::string& text) {
  auto file = create_for_write(path);
  ASSERT_TRUE(file) << path << ": " << file.error().text();
  ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(file->close());
}
void write_guarded(const std::string& path, const std::string& text) {
  auto file = create_guarded(path);
  ASSERT_TRUE(file) << path << ": " << file.error().text();
  ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(file->close());
}

// The log's way: appended to, created when missing.
std::expected<File, SysError> open_appending(const std::string& path) {
  return open_file(path, OpenOptions{.write = true, .create = true, .append = true});
}
void append_text(File& file, const std::string& text) {
  ASSERT_TRUE(file.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}
void write_appended(const std::string& path, const std::string& text) {
  auto file = open_appending(path);
  ASSERT_TRUE(file) << path << ": " << file.error().text();
  append_text(*file, text);
  ASSERT_TRUE(file->close());
}

class LinkTest : public ::testing::Test {
 protected:
  test_env::ScratchDir outside_;  // another folder, whose files the links point to
  test_env::ScratchDir dir_{/*enter=*/true};
};

TEST_F(LinkTest, WritingANameThatIsASymbolicLinkReplacesTheLink) {
  for (auto writer : {&write_whole, &write_open, &write_guarded, &write_appended}) {
    std::string victim = outside_ / "victim.txt";
    write_file(victim, "keep me\n");
    (void)remove_file("record");
    if (!make_symlink(victim, "record", false)) GTEST_SKIP() << "no symbolic links here";
    writer("record", "written\n");
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_FALSE(is_link("record"));
    EXPECT_EQ(read_file("record"), "written\n");
  }
}

TEST_F(LinkTest, ADanglingSymbolicLinkCreatesNothingAtItsTarget) {
  std::string target = outside_ / "not-yet.txt";
  if (!make_symlink(target, "marker", false)) GTEST_SKIP() << "no symbolic links here";
  write_whole("marker", "pospuesto\n");
  EXPECT_FALSE(path_exists(target));
  EXPECT_EQ(read_file("marker"), "pospuesto\n");
}

TEST_F(LinkTest, WritingANameThatSharesItsDataWithAnotherLeavesTheOther) {
  for (auto writer : {&write_whole, &write_open, &write_guarded, &write_appended}) {
    (void)remove_file("package.zip");
    // A hard link must stay on the volume: the other name is in the folder itself.
    write_file("other", "keep me too\n");
    ASSERT_TRUE(make_hard_link("other", "package.zip"));
    writer("package.zip", "new data\n");
    EXPECT_EQ(read_file("other"), "keep me too\n");
    EXPECT_EQ(read_file("package.zip"), "new data\n");
    ASSERT_TRUE(remove_file("other"));
  }
}

// Two openers appending to one file (two updaters in one folder): each write lands whole at
// the end as it then is, never over what the other wrote.
TEST_F(LinkTest, AppendsLandWholeAtTheEndWhoeverWrites) {
  write_file("log", "old line\n");
  auto first = open_appending("log");
  auto second = open_appending("log");
  ASSERT_TRUE(first && second);
  append_text(*first, "first 1\n");
  append_text(*second, "second 1\n");
  append_text(*first, "first 2\n");
  ASSERT_TRUE(first->close() && second->close());
  EXPECT_EQ(read_file("log"), "old line\nfirst 1\nsecond 1\nfirst 2\n");
}

TEST_F(LinkTest, AnOwnFileIsRewrittenInPlace) {
  write_file("probe", "a much longer old content\n");
  write_whole("probe", "short");
  EXPECT_EQ(read_file("probe"), "short");
}

// Exclusive creation makes a file only where nothing stands, and leaves whatever stands
// there as it was: a file, a folder, a link to a file elsewhere or to nothing, a file with
// a second name.
TEST_F(LinkTest, CreatingANewFileTakesOnlyAFreeName) {
  auto created = create_new_for_write("fresh");
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(created->write_all(std::span(reinterpret_cast<const uint8_t*>("new"), 3)));
  ASSERT_TRUE(created->close());
  EXPECT_EQ(read_file("fresh"), "new");

  std::string victim = outside_ / "victim.txt";
  write_file(victim, "keep me\n");
  write_file("taken", "old\n");
  ASSERT_TRUE(create_dirs("folder"));
  write_file("other", "shared\n");
  ASSERT_TRUE(make_hard_link("other", "second_name"));
  std::vector<std::string> names = {"fresh", "taken", "folder", "second_name"};
  if (make_symlink(victim, "link", false) && make_symlink(outside_ / "nothing", "dangling", false)) {
    names.push_back("link");
    names.push_back("dangling");
  }
  for (const std::string& name : names) EXPECT_FALSE(create_new_for_write(name)) << name;
  EXPECT_EQ(read_file("fresh"), "new");
  EXPECT_EQ(read_file("taken"), "old\n");
  EXPECT_EQ(read_file("second_name"), "shared\n");
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_FALSE(path_exists(outside_ / "nothing"));
}

TEST_F(LinkTest, RemovingALinkedTreeRemovesTheLinkOnly) {
  std::string target = outside_ / "elsewhere";
  ASSERT_TRUE(create_dirs(join_path(target, "sub")));
  write_file(join_path(target, "sub/file.txt"), "keep\n");
  if (!make_symlink(target, "temp_zip", true)) GTEST_SKIP() << "no symbolic links here";
  ASSERT_TRUE(remove_tree("temp_zip"));
  EXPECT_FALSE(is_link("temp_zip"));
  EXPECT_FALSE(path_exists("temp_zip"));
  EXPECT_EQ(read_file(join_path(target, "sub/file.txt")), "keep\n");

  // A link to nothing, and a link to a file, go the same way.
  ASSERT_TRUE(make_symlink(outside_ / "nothing", "temp_zip", true));
  ASSERT_TRUE(remove_tree("temp_zip"));
  EXPECT_FALSE(is_link("temp_zip"));
  write_file(outside_ / "file.txt", "keep\n");
  ASSERT_TRUE(make_symlink(outside_ / "file.txt", "temp_zip", false));
  ASSERT_TRUE(remove_tree("temp_zip"));
  EXPECT_FALSE(is_link("temp_zip"));
  EXPECT_EQ(read_file(outside_ / "file.txt"), "keep\n");
}

// What stands at a name, as itself: a link is told from what it points to, and removed as
// itself, whatever it points to; what it points to stays. Under Wine no link can be made
// (its CreateSymbolicLinkW makes nothing), so there only the plain kinds are seen.
TEST_F(LinkTest, EntryKindAndRemovalNeverFollowALink) {
  ASSERT_TRUE(create_dirs(outside_ / "folder"));
  write_file(outside_ / "folder/keep.txt", "keep\n");
  write_file(outside_ / "file.txt", "keep\n");
  const struct {
    const char* name;
    std::string link_to;  // empty: a plain entry, made below
    bool to_folder;
    FileKind kind;
  } cases[] = {
      {"plain_file", "", false, FileKind::File},
      {"plain_folder", "", true, FileKind::Directory},
      {"link_to_folder", outside_ / "folder", true, FileKind::Link},
      {"link_to_file", outside_ / "file.txt", false, FileKind::Link},
      {"link_to_nothing", outside_ / "nothing", false, FileKind::Link},
  };
  EXPECT_EQ(entry_kind("missing"), FileKind::Missing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link_to.empty() && c.to_folder) {
      test_env::make_tree(c.name, {{"sub/inner.txt", "x"}});
    } else if (c.link_to.empty()) {
      write_file(c.name, "x");
    } else if (!make_symlink(c.link_to, c.name, c.to_folder)) {
      continue;
    }
    EXPECT_EQ(entry_kind(c.name), c.kind);
    ASSERT_TRUE(remove_entry(c.name));
    EXPECT_EQ(entry_kind(c.name), FileKind::Missing);
  }
  EXPECT_EQ(read_file(outside_ / "folder/keep.txt"), "keep\n");
  EXPECT_EQ(read_file(outside_ / "file.txt"), "keep\n");
}

}  // namespace
}  // namespace platform

namespace platform {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The whole file as read through `file` with positioned reads, as the ZIP reader reads.
std::string read_all_at(File& file) {
  std::string out;
  uint8_t buf[7];
  for (;;) {
    auto n = file.read_at(out.size(), buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

TEST(GuardedFileTest, WhatWasWrittenIsReadBackThroughADuplicate) {
  test_env::ScratchDir dir(true);
  test_env::write_file("pkg.zip", "an older, longer leftover of the same name");
  auto file = create_guarded("pkg.zip");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(bytes_of("verified bytes")));
  auto copy = file->duplicate();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_all_at(*copy), "verified bytes");
  // Others may still read it (a scanner, the availability probe).
  auto reader = open_for_read("pkg.zip");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_all_at(*reader), "verified bytes");
}

TEST(GuardedFileTest, PositionedWritesLandWhereToldBetweenReads) {
  // Reads at an offset move a Windows handle's position; writes at an offset must not care.
  test_env::ScratchDir dir(true);
  auto file = create_guarded("ranges.bin");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all_at(0, bytes_of("tail")));
  auto copy = file->duplicate();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_all_at(*copy), "tail");
  ASSERT_TRUE(file->write_all_at(4, bytes_of(" and the directory")));
  ASSERT_TRUE(file->write_all_at(0, bytes_of("T")));
  EXPECT_EQ(read_all_at(*copy), "Tail and the directory");
}

TEST(GuardedFileTest, TruncatedItIsWrittenAgainFromItsFirstByte) {
  // A download that starts over may be shorter than the bytes it replaces.
  test_env::ScratchDir dir(true);
  auto file = create_guarded("pkg.zip");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(bytes_of("a longer first download")));
  ASSERT_TRUE(file->truncate());
  ASSERT_TRUE(file->write_all(bytes_of("shorter")));
  EXPECT_EQ(file->size().value_or(0), 7u);
  auto copy = file->duplicate();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_all_at(*copy), "shorter");
}

TEST(GuardedFileTest, ANameReplacedUnderTheHandleDoesNotChangeWhatItReads) {
  // Whatever another program manages to do to the name (Windows refuses it, POSIX lets the
  // rename through to a new file), the handle keeps reading the bytes it wrote.
  test_env::ScratchDir dir(true);
  auto file = create_guarded("pkg.zip");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(bytes_of("verified bytes")));
  test_env::write_file("other.zip", "unsigned bytes");
  auto renamed = rename_replace("other.zip", "pkg.zip");
#ifdef _WIN32
  EXPECT_FALSE(renamed.has_value());
#else
  EXPECT_TRUE(renamed.has_value());
#endif
  auto copy = file->duplicate();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_all_at(*copy), "verified bytes");
}

#ifdef _WIN32
TEST(GuardedFileTest, NobodyElseWritesOrDeletesItWhileItIsOpen) {
  test_env::ScratchDir dir(true);
  auto file = create_guarded("pkg.zip");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(bytes_of("verified bytes")));
  constexpr int kSharingViolation = 32;
  auto writer = open_file("pkg.zip", OpenOptions{.write = true});
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().code, kSharingViolation);
  auto removed = remove_file("pkg.zip");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, kSharingViolation);
  EXPECT_EQ(test_env::read_file("pkg.zip"), "verified bytes");
  // Closed, it is an ordinary file again: the run removes it at the end.
  ASSERT_TRUE(file->close().has_value());
  EXPECT_TRUE(remove_file("pkg.zip").has_value());
}

TEST(GuardedFileTest, AFileAnotherProgramIsWritingIsNotTaken) {
  // A writer that got there first would go on writing after the check: the open fails.
  test_env::ScratchDir dir(true);
  auto writer = create_for_write("pkg.zip");
  ASSERT_TRUE(writer.has_value());
  auto file = create_guarded("pkg.zip");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, 32);
}
#endif

}  // namespace platform
