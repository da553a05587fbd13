/*
 * Builds a minimal PE image in memory, damages copies of it by one field or one cut at a time, and
 * checks that windows_executable_problem refuses each of them while accepting the whole image,
 * even with data appended. Every byte string goes through a scratch file, because the check reads
 * from an open platform::File. On Windows a real executable is also tried, whole and halved.
 */
#include "selfupdate/executable_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/test_env.h"

namespace selfupdate {

namespace {

// Low byte first, as PE fields are stored: 0x8664 becomes 64 86. It overwrites in place, so the
// string must already reach past `at + 1`.
void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// A small PE32+ image: headers up to 0x200, two sections of 0x200 bytes each after them.
std::string small_image() {
  // The size is exactly where the second section ends, 0x400 + 0x200, so losing a single byte
  // already makes the image incomplete. The zero fill also leaves the symbol table offset at 0,
  // which means there is none.
  std::string s(0x600, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  put32(s, 0x3C, 0x80);
  s.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(s, 0x84, 0x8664);  // machine
  put16(s, 0x86, 2);       // sections
  put16(s, 0x94, 0xF0);    // optional header size
  put16(s, 0x98, 0x20B);   // PE32+
  // The table starts at 0x188 and its two 40-byte entries end at 0x1D8, below the first section's
  // data at 0x200. A cut at 0x190 therefore falls inside it.
  size_t table = 0x98 + 0xF0;
  for (uint32_t i = 0; i < 2; ++i) {
    put32(s, table + i * 40 + 16, 0x200);              // raw size
    put32(s, table + i * 40 + 20, 0x200 + i * 0x200);  // raw offset
  }
  return s;
}

std::string problem_of(const std::string& bytes) {
  test_env::ScratchDir dir;
  std::string path = dir / "u.exe";
  test_env::write_file(path, bytes);
  auto file = platform::open_for_read(path);
  EXPECT_TRUE(file.has_value());
  // EXPECT_TRUE does not leave the function, so this return keeps the missing file from being
  // dereferenced.
  if (!file) return "unreadable";
  return windows_executable_problem(*file, bytes.size());
}

TEST(ExecutableCheckTest, AcceptsOnlyAWholeImage) {
  const std::string whole = small_image();
  const std::string not_whole = "no es un ejecutable de Windows completo";
  std::string bad_signature = whole;
  bad_signature[0x81] = 'X';
  std::string bad_magic = whole;
  put16(bad_magic, 0x98, 0x999);
  std::string far_section = whole;
  // The raw offset, 20 bytes into the second entry.
  put32(far_section, 0x98 + 0xF0 + 40 + 20, 0x10000);
  std::string symbols_past_end = whole;
  // The table begins inside the 1536-byte file but would end at 1280 + 1800 = 3080, so the start
  // alone does not reveal the problem.
  put32(symbols_past_end, 0x8C, 0x500);  // symbol table at 0x500 ...
  put32(symbols_past_end, 0x90, 100);    // ... of 100 symbols: 1800 bytes
  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"whole image", whole, ""},
      {"with data appended", whole + std::string(4096, '\0'), ""},
      {"last section cut short", whole.substr(0, 0x5FF), not_whole},
      {"first half", whole.substr(0, whole.size() / 2), not_whole},
      {"headers only, cut in the section table", whole.substr(0, 0x190), not_whole},
      {"empty", "", not_whole},
      {"no MZ", "ZM" + whole.substr(2), not_whole},
      {"no PE signature", bad_signature, not_whole},
      {"unknown optional header", bad_magic, not_whole},
      {"section beyond the end", far_section, not_whole},
      {"symbol table beyond the end", symbols_past_end, not_whole},
  };
  for (const Case& c : cases) EXPECT_EQ(problem_of(c.bytes), c.problem) << c.what;
}

#ifdef _WIN32
// A real executable of this build, whole and cut in half.
TEST(ExecutableCheckTest, RealExecutable) {
  std::string dir = platform::parent_path(platform::own_executable_path().value()).value();
  std::string exe = test_env::read_file(platform::join_path(dir, "fake_app.exe"));
  EXPECT_EQ(problem_of(exe), "");
  EXPECT_NE(problem_of(exe.substr(0, exe.size() / 2)), "");
}
#endif

}  // namespace

}  // namespace selfupdate
