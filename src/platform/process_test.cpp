#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/fs.h"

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

namespace {

#ifdef _WIN32
constexpr const char* kUnixProgram = "Z:\\bin\\true";
#else
constexpr const char* kUnixProgram = "/bin/true";
#endif

// Leaves `value` all over the stack below the caller's frame, where the next call's
// uninitialised locals will be.
[[gnu::noinline]] void leave_on_stack(intptr_t value) {
  volatile intptr_t area[4096];
  for (volatile intptr_t& slot : area) slot = value;
}

}  // namespace

// Under Wine a Unix program (the tests' FTP server is one) starts without a process or thread
// handle, and the thread handle comes back as whatever lay on the stack: often a handle the
// caller still uses. Releasing it closed, among others, the event the socket calls wait on.
TEST(ProcessTest, StartingAProgramReleasesNoHandleOfTheCaller) {
  auto self = platform::own_executable_path();
  ASSERT_TRUE(self.has_value());
  auto file = platform::open_for_read(*self);
  ASSERT_TRUE(file.has_value());
  for (int i = 0; i < 5; ++i) {
    leave_on_stack(file->native_handle());
    auto started = platform::spawn_detached(kUnixProgram, {}, false);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    auto size = file->size();
    ASSERT_TRUE(size.has_value()) << "start " << i << ": " << size.error().text();
  }
}
