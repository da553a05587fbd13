#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_env.h"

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
