/*
 * Checks the text made from a duration, then puts a recording copy into the console to see that
 * timed work runs once, gives its value back and leaves one note.
 */
#include "run/step_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"

namespace run {

TEST(StepTimeTest, DurationsInSecondsToTheMillisecond) {
  using namespace std::chrono_literals;
  EXPECT_EQ(step_time_text("descarga", 1234ms), "⏱ descarga: 1.234 s\n");
  EXPECT_EQ(step_time_text("conexión", 0ms), "⏱ conexión: 0.000 s\n");
  // 2000400 µs is 2.0004 s, so the part below a millisecond is rounded away.
  EXPECT_EQ(step_time_text("espera tras la descarga", 2000400us),
            "⏱ espera tras la descarga: 2.000 s\n");
  EXPECT_EQ(step_time_text("descompresión", 125s), "⏱ descompresión: 125.000 s\n");
}

namespace {
struct Notes : platform::console::Copy {
  std::vector<std::string> seen;
  void copy(platform::console::Stream, std::string_view shown) override { seen.emplace_back(shown); }
};
}  // namespace

// The work is done once, its value handed back, and its time noted for the log alone.
TEST(StepTimeTest, TimedWorkIsNotedOnceAndGivesItsValueBack) {
  Notes notes;
  platform::console::Copy* previous = platform::console::set_copy(&notes);
  int calls = 0;
  EXPECT_EQ(timed("conexión", [&] { return ++calls * 7; }), 7);
  // A lambda without a result takes the void branch of timed.
  timed("espera", [&] { ++calls; });
  // Restored before the ASSERT below can return early, since `notes` is a local the console must
  // not outlive.
  platform::console::set_copy(previous);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(notes.seen.size(), 2u);
  EXPECT_TRUE(notes.seen[0].starts_with("⏱ conexión: ")) << notes.seen[0];
  EXPECT_TRUE(notes.seen[1].starts_with("⏱ espera: ")) << notes.seen[1];
}

}  // namespace run
