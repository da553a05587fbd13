#include "platform/console.h"

#include <gtest/gtest.h>

TEST(ConsoleTest, OnlyALegacyCodePageConsoleGetsUtf16) {
  using console::Encoding;
  struct Case {
    bool is_console;
    unsigned code_page;
    Encoding expected;
  } cases[] = {
      {true, 850, Encoding::Utf16Console},  {true, 437, Encoding::Utf16Console},
      {true, 1252, Encoding::Utf16Console}, {true, 65001, Encoding::Utf8Bytes},
      {false, 850, Encoding::Utf8Bytes},    {false, 65001, Encoding::Utf8Bytes},
  };
  for (const Case& c : cases)
    EXPECT_EQ(console::choose_encoding(c.is_console, c.code_page), c.expected)
        << c.is_console << " " << c.code_page;
}
