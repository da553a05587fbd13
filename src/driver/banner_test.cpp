/*
 * Checks the banner as code points, not bytes, since its frame and accented letters take several
 * bytes each in UTF-8.
 */
#include "driver/banner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unicode.h"

namespace driver {

namespace {
std::vector<std::u32string> lines_of(const std::string& text) {
  std::u32string all;
  platform::decode_utf8(text, all);
  // One line is open from the start, so seven line feeds give eight entries, the last of them
  // empty.
  std::vector<std::u32string> lines(1);
  for (char32_t c : all) {
    if (c == U'\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  lines.pop_back();  // after the final line feed
  return lines;
}
}  // namespace

TEST(BannerTest, SevenLinesWithTheirOwnWidths) {
  auto lines = lines_of(banner_text());
  ASSERT_EQ(lines.size(), 7u);
  // The final 0 is the blank line that closes the banner.
  size_t widths[] = {60, 62, 61, 60, 65, 60, 0};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[i].size(), widths[i]) << "line " << i + 1;
  EXPECT_EQ(lines[0].front(), U'╔');
  EXPECT_EQ(lines[0].substr(1, 58), std::u32string(58, U'═'));
  EXPECT_EQ(lines[3].substr(0, 21), U"║" + std::u32string(20, U' '));
  EXPECT_EQ(lines[3].back(), U'║');
  EXPECT_EQ(lines[5].back(), U'╝');
}

}  // namespace driver
