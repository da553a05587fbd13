/*
 * Checks how console text is encoded and filtered before it is shown. Two tests call
 * choose_encoding and shown_on_console directly. The others install recording objects with
 * set_sink and set_copy, send messages through out, err and note, and compare what was collected.
 * Both setters return the previous pointer, which each test puts back because its recorders are
 * locals that die with it.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

TEST(ConsoleTest, OnlyALegacyCodePageConsoleGetsUtf16) {
  using platform::console::Encoding;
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
    EXPECT_EQ(platform::console::choose_encoding(c.is_console, c.code_page), c.expected)
        << c.is_console << " " << c.code_page;
}

TEST(ConsoleTest, MessagesKeepTheirLineEndsAndLoseEveryOtherControl) {
  const std::string R = "\uFFFD";
  EXPECT_EQ(platform::console::shown_on_console("\n✅  Permisos de escritura verificados\n"),
            "\n✅  Permisos de escritura verificados\n");
  // The \r before \n counts as a control too, as do ESC and BEL: each becomes one mark, while the
  // printable rest of the sequence, "]52;c;eA==", stays as plain text.
  EXPECT_EQ(platform::console::shown_on_console("Error: [530] 530-a\r\n530 \x1b]52;c;eA==\x07\n"),
            "Error: [530] 530-a" + R + "\n530 " + R + "]52;c;eA==" + R + "\n");
}

namespace {
struct Recorder : platform::console::Sink {
  std::string seen;
  void write(platform::console::Stream, std::string_view text) override { seen += text; }
};
}  // namespace

TEST(ConsoleTest, WritesGoOutFiltered) {
  Recorder recorder;
  platform::console::Sink* previous = platform::console::set_sink(&recorder);
  // The bytes C2 9B are one control character, U+009B, in UTF-8, so they give one mark, not two.
  platform::console::err("Motivo: \x1b[2J\xc2\x9b\n");
  platform::console::set_sink(previous);
  EXPECT_EQ(recorder.seen, "Motivo: \uFFFD[2J\uFFFD\n");
}

namespace {
struct CopyRecorder : platform::console::Copy {
  std::string seen;
  void copy(platform::console::Stream stream, std::string_view shown) override {
    seen += stream == platform::console::Stream::Err ? "ERR:" : "";
    seen += shown;
  }
};
}  // namespace

// The copy sees what the console shows, filtered the same way, and the notes, which the
// console never shows.
TEST(ConsoleTest, TheCopySeesMessagesAndNotesFiltered) {
  Recorder recorder;
  CopyRecorder copy;
  platform::console::Sink* previous = platform::console::set_sink(&recorder);
  platform::console::Copy* previous_copy = platform::console::set_copy(&copy);
  platform::console::out("Conectado\n");
  platform::console::err("Motivo: \x1b[2J\n");
  platform::console::note("📥 Descarga: \x1b]0;t\x07\n");
  platform::console::set_copy(previous_copy);
  // With the copy removed, out() still reaches the sink, but the note after it reaches neither
  // recorder.
  platform::console::out("sin copia\n");
  platform::console::note("perdida\n");
  platform::console::set_sink(previous);
  EXPECT_EQ(recorder.seen, "Conectado\nMotivo: \uFFFD[2J\nsin copia\n");
  EXPECT_EQ(copy.seen, "Conectado\nERR:Motivo: \uFFFD[2J\n📥 Descarga: \uFFFD]0;t\uFFFD\n");
}
