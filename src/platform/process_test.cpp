#include "platform/process.h"

#include <gtest/gtest.h>

TEST(ProcessTest, CommandLineQuotingRoundTripsEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"-no", "boom"}, R"("app.exe" -no boom)"},
      {{"-no", ""}, R"("app.exe" -no "")"},
      {{"-no", "a b\tc"}, "\"app.exe\" -no \"a b\tc\""},
      {{R"(say "hi")"}, R"("app.exe" "say \"hi\"")"},
      {{R"(x"y)"}, R"("app.exe" x\"y)"},
      {{R"(C:\dir\)"}, R"("app.exe" C:\dir\)"},
      {{R"(C:\my dir\)"}, R"("app.exe" "C:\my dir\\")"},
      {{R"(a\"b)"}, R"("app.exe" a\\\"b)"},
      {{R"(a\\b c)"}, R"("app.exe" "a\\b c")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::build_command_line("app.exe", c.args), c.expected) << c.expected;
}

TEST(ProcessTest, CommandInterpreterLineWrapsTheQuotedTargetInOneMorePair) {
  // cmd removes the outer pair whenever the target holds & ( ) ^ @ or a space; what is left
  // is the target in its own quotes.
  const char* targets[] = {
      R"(C:\Program Files (x86)\Vendor\tarvion.exe)",
      R"(D:\Ventas & Compras\tarvion.exe)",
      R"(C:\Caret^Dir (v2)\velmora_pull.update.bat)",
      R"(C:\@Apps\tarvion.exe)",
      R"(C:\Apps\tarvion.exe)",
  };
  for (const char* target : targets)
    EXPECT_EQ(platform::cmd_command_line("cmd", target),
              std::string(R"("cmd" /C "")") + target + R"("")");
}
