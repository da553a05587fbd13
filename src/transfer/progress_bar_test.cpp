/*
 * Checks the progress bar from its pure functions up to the object that draws it. Rendering,
 * parsing and time formatting are compared with exact text for fixed inputs, so no clock is
 * involved there. The ProgressBar tests use the real steady clock, collect frames through the draw
 * callback, and therefore check bounds, prefixes and endings instead of whole elapsed times. The
 * last test also swaps in a console recorder to see what reaches the log.
 */
#include "transfer/progress_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/console.h"
#include "run/settings.h"

namespace transfer {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

// Uses the defaults of UpdaterSettings, so changing the template or characters there changes the
// frames expected below. The check is an EXPECT because a fatal assertion cannot be used in a
// function that returns a value; on failure an empty style is returned, which renders nothing.
ProgressStyle built_in_style() {
  run::UpdaterSettings settings;
  auto style = make_progress_style(settings.progress_template, settings.progress_chars);
  EXPECT_TRUE(style.has_value()) << (style ? "" : style.error());
  return style.value_or(ProgressStyle{});
}

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

TEST(ProgressBarTest, RendersTheBuiltInTemplate) {
  ProgressStyle style = built_in_style();
  struct Case {
    uint64_t position, length;
    std::chrono::milliseconds elapsed;
    std::string frame;
  };
  // The second case has a fill of about 0.12 cells, so the head alone shows. Its estimate is 2 s
  // per MiB over the remaining 510.5 MiB, or 1021 s, shown as 17m. The last case has received more
  // than the length and must stay at a full bar with no time left.
  const Case cases[] = {
      {0, 512 * kMiB, 0ms, "[00:00:00] [" + repeat('-', 40) + "] 0 B/512.00 MiB (0s)"},
      // A sliver of progress shows the current-position cell.
      {3 * kMiB / 2, 512 * kMiB, 3000ms,
       "[00:00:03] [#" + repeat('-', 39) + "] 1.50 MiB/512.00 MiB (17m)"},
      {256 * kMiB, 512 * kMiB, 3723000ms,
       "[01:02:03] [" + repeat('#', 21) + repeat('-', 19) + "] 256.00 MiB/512.00 MiB (1h)"},
      {512 * kMiB, 512 * kMiB, 10000ms,
       "[00:00:10] [" + repeat('#', 40) + "] 512.00 MiB/512.00 MiB (0s)"},
      {0, 0, 0ms, "[00:00:00] [" + repeat('#', 40) + "] 0 B/0 B (0s)"},  // nothing to fetch
      {700, 500, 1000ms, "[00:00:01] [" + repeat('#', 40) + "] 700 B/500 B (0s)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_progress(style, c.position, c.length, c.elapsed, false), c.frame)
        << c.position << "/" << c.length;
}

TEST(ProgressBarTest, DonePartIsCyanAndTheRestBlue) {
  ProgressStyle style = built_in_style();
  // Half of 40 cells is 20 full ones, and the head is drawn in the done colour too, which makes 21
  // cyan cells and 19 blue.
  std::string frame = render_progress(style, 50, 100, 1000ms, true);
  EXPECT_NE(
      frame.find("[\x1b[36m" + repeat('#', 21) + "\x1b[0m\x1b[34m" + repeat('-', 19) + "\x1b[0m]"),
      std::string::npos)
      << frame;
}

TEST(ProgressBarTest, CurrentCellStepsThroughTheMiddleCharacters) {
  auto style = make_progress_style("{bar:4}", "=abc ");
  ASSERT_TRUE(style.has_value());
  // A cell of 25 units: the head advances through a, b, c within it.
  EXPECT_EQ(render_progress(*style, 1, 100, 0ms, false), "a   ");
  EXPECT_EQ(render_progress(*style, 10, 100, 0ms, false), "b   ");
  EXPECT_EQ(render_progress(*style, 20, 100, 0ms, false), "c   ");
  // 30 of 100 is 1.2 cells: one is full, and the remaining 0.2 times three steps rounds down to
  // step 0, so the head starts again at "a".
  EXPECT_EQ(render_progress(*style, 30, 100, 0ms, false), "=a  ");
}

TEST(ProgressBarTest, TimesAndEstimates) {
  EXPECT_EQ(format_elapsed(0ms), "00:00:00");
  EXPECT_EQ(format_elapsed(59999ms), "00:00:59");
  EXPECT_EQ(format_elapsed(3723000ms), "01:02:03");
  EXPECT_EQ(format_elapsed(360000000ms), "100:00:00");

  // Values on both sides of a unit's limit show that the change comes exactly at the full unit and
  // that remainders are dropped, as with 400 days giving "1y".
  const std::pair<int64_t, const char*> etas[] = {
      {0, "0s"},     {3, "3s"},      {59, "59s"},           {60, "1m"}, {3599, "59m"}, {3600, "1h"},
      {86400, "1d"}, {604800, "1w"}, {400LL * 86400, "1y"},
  };
  for (auto [secs, text] : etas) EXPECT_EQ(format_eta(std::chrono::seconds(secs)), text) << secs;

  EXPECT_EQ(estimate_left(0, 100, 5000ms), 0s);  // no rate yet
  // A quarter took one second, so the other three quarters need three.
  EXPECT_EQ(estimate_left(25, 100, 1000ms), 3s);
  EXPECT_EQ(estimate_left(100, 100, 1000ms), 0s);
}

TEST(ProgressBarTest, BadStylesAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"{bar:40.cyan/blue", "##-"},   // unclosed
      {"{speed}", "##-"},             // unknown field
      {"{bar:4x}", "##-"},            // bad width
      {"{bar:40.teal/blue}", "##-"},  // unknown colour
      {"{bytes:10}", "##-"},          // options where none are taken
      {"{bar}", "#"},                 // too few characters
  };
  for (auto [templ, chars] : cases)
    EXPECT_FALSE(make_progress_style(templ, chars).has_value()) << templ << " " << chars;
  // Two characters are the fewest accepted, and doubled braces must not be taken for a field.
  EXPECT_TRUE(make_progress_style("{{literal}} {bar}", "#-").has_value());
}

TEST(ProgressBarTest, RedrawsAreThrottledAndTheLastOneLeavesTheLine) {
  std::vector<std::string> frames;
  auto start = std::chrono::steady_clock::now();
  ProgressBar bar(
      1000000, built_in_style(), [&](std::string_view frame) { frames.emplace_back(frame); },
      false);
  // These calls add up to exactly the length, so the final frame must show equal sizes and no time
  // left.
  for (int i = 0; i < 100000; ++i) bar.advance(10);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(frames.empty());
  // The limit grows with the measured time, so a slow machine does not fail the test. The extra 2
  // covers the first frame, which is not throttled, and the fraction lost in the cast.
  EXPECT_LE(frames.size(), 2 + static_cast<size_t>(seconds * ProgressBar::kRedrawsPerSecond));
  for (const std::string& f : frames) EXPECT_TRUE(f.starts_with("\r")) << f;

  bar.draw_final();
  EXPECT_TRUE(frames.back().ends_with("] 976.56 KiB/976.56 KiB (0s)\n")) << frames.back();
  EXPECT_EQ(bar.position(), 1000000u);
}

TEST(ProgressBarTest, SummaryGivesSizeTimeAndSpeed) {
  // The last case took no measurable time: its speed is reckoned over one millisecond, giving
  // 1000000 B/s or 976.56 KiB/s, while the time shown stays 0.000.
  struct Case {
    uint64_t position, length;
    std::chrono::milliseconds elapsed;
    const char* line;
  } cases[] = {
      {3 * kMiB, 3 * kMiB, 1500ms, "📥 Descarga: 3.00 MiB de 3.00 MiB en 1.500 s (2.00 MiB/s)\n"},
      {512, 2048, 62005ms, "📥 Descarga: 512 B de 2.00 KiB en 62.005 s (8 B/s)\n"},
      {0, 100, 0ms, "📥 Descarga: 0 B de 100 B en 0.000 s (0 B/s)\n"},
      {1000, 1000, 0ms, "📥 Descarga: 1000 B de 1000 B en 0.000 s (976.56 KiB/s)\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_summary(c.position, c.length, c.elapsed), c.line);
}

// Keeps its own copy of each text, because a string_view does not own the characters it points to.
struct NoteRecorder : platform::console::Copy {
  std::vector<std::string> notes;
  void copy(platform::console::Stream, std::string_view shown) override {
    notes.emplace_back(shown);
  }
};

// No frame reaches the log, drawn or not: only the last state, once.
TEST(ProgressBarTest, WithoutATerminalNothingIsDrawnAndTheLogGetsOneLine) {
  NoteRecorder log;
  platform::console::Copy* previous = platform::console::set_copy(&log);
  ProgressBar bar(10, built_in_style(), nullptr, false);
  bar.advance(5);
  bar.draw_final();
  std::vector<std::string> frames;
  ProgressBar drawn(
      10, built_in_style(), [&](std::string_view frame) { frames.emplace_back(frame); }, false);
  drawn.advance(10);
  drawn.draw_final();
  // Restored before the assertions: a failing ASSERT returns at once and would otherwise leave the
  // console pointing at the destroyed recorder.
  platform::console::set_copy(previous);
  EXPECT_EQ(bar.position(), 5u);
  ASSERT_EQ(log.notes.size(), 2u);
  EXPECT_TRUE(log.notes[0].starts_with("📥 Descarga: 5 B de 10 B en ")) << log.notes[0];
  EXPECT_TRUE(log.notes[1].starts_with("📥 Descarga: 10 B de 10 B en ")) << log.notes[1];
  // One frame comes from the first advance, which is not throttled, and one from draw_final.
  EXPECT_EQ(frames.size(), 2u);
}

}  // namespace

}  // namespace transfer
