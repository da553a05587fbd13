#include "driver/run_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/fs.h"
#include "tests/support/test_env.h"

namespace driver {

namespace {

using platform::console::Stream;

using test_env::log_texts;

std::string read_or_empty(const std::string& path) {
  return platform::path_exists(path) ? test_env::read_file(path) : std::string();
}

class RunLogTest : public ::testing::Test {
 protected:
  LogOptions options(uint64_t max_bytes = 1u << 20) {
    return LogOptions{"actualizacion.log", "actualizacion.log.1", max_bytes, {}};
  }
  std::string log() { return read_or_empty("actualizacion.log"); }
  std::string old_log() { return read_or_empty("actualizacion.log.1"); }

  test_env::ScratchDir dir_{/*enter=*/true};
  test_env::Transcript transcript_;
};

}  // namespace

// Everything the console shows, line by line with the seconds since the start, and the notes;
// nothing of it written before the run knows whether the log is its own to rotate.
TEST_F(RunLogTest, LinesAreHeldUntilTheLockIsDecidedThenWrittenWithTheirTimes) {
  test_env::write_file("actualizacion.log", "[   0.000] an earlier run\n");
  RunLog run_log(options());
  platform::console::out("╔══╗\n");
  platform::console::err("Error al conectar: \x1b[2J\n");
  platform::console::out("\n🔧 Iniciando\n\n");
  EXPECT_EQ(log(), "[   0.000] an earlier run\n");
  run_log.start_writing(/*may_rotate=*/true);
  platform::console::note("⏱ conexión: 0.001 s\n");
  platform::console::out("sin fin de línea");

  EXPECT_EQ(log_texts(log()),
            (std::vector<std::string>{"an earlier run", "╔══╗", "Error al conectar: \uFFFD[2J",
                                      "🔧 Iniciando", "⏱ conexión: 0.001 s",
                                      "sin fin de línea"}));
  EXPECT_EQ(transcript_.all(),
            "╔══╗\nERR:Error al conectar: \uFFFD[2J\n\n🔧 Iniciando\n\nsin fin de línea");
}

TEST_F(RunLogTest, TheLogStopsCopyingWhenItGoes) {
  {
    RunLog run_log(options());
    run_log.start_writing(false);
    platform::console::out("inside\n");
  }
  platform::console::out("after\n");
  EXPECT_EQ(log_texts(log()), std::vector<std::string>{"inside"});
}

// The first lines of a run start a new file when the log is three quarters full, so that the
// run stays in one file; later, only a line that would pass the bound does. A run that does
// not hold the lock never rotates.
TEST_F(RunLogTest, RotationKeepsTheBoundAndTheNewestRunsFirst) {
  // A log line of an earlier run, `size` bytes long.
  auto earlier = [](size_t size) { return "[   0.000] " + std::string(size - 12, 'x') + "\n"; };
  const std::string old = earlier(741);
  struct Case {
    const char* name;
    std::string before;
    bool may_rotate;
    int lines_after;  // of about 50 bytes each, after the first
    std::string want_old;
    size_t want_log_lines;
  } cases[] = {
      {"fits", earlier(601), true, 0, "", 2},
      {"three quarters full", old, true, 0, old, 1},
      {"not ours to rotate", old, false, 5, "", 7},
      {"full later in the run", earlier(601), true, 10, "first part", 0},
      {"empty log", "", true, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_file("actualizacion.log");
    (void)platform::remove_file("actualizacion.log.1");
    if (!c.before.empty()) test_env::write_file("actualizacion.log", c.before);
    {
      RunLog run_log(options(1000));
      platform::console::out("▶ first line of the run\n");
      run_log.start_writing(c.may_rotate);
      for (int i = 0; i < c.lines_after; ++i)
        platform::console::out(std::string(38, 'a' + i) + "\n");
    }
    if (c.want_old == "first part") {
      // Rotated mid-run: the old file ends where the new one begins, neither past the bound.
      EXPECT_TRUE(old_log().starts_with(c.before)) << old_log();
      EXPECT_LE(old_log().size(), 1000u);
      EXPECT_LE(log().size(), 1000u);
      EXPECT_FALSE(log().empty());
    } else {
      EXPECT_EQ(old_log(), c.want_old);
      EXPECT_EQ(log_texts(log()).size(), c.want_log_lines) << log();
    }
  }
}

// Run after run: never a third file, the older one replaced, and reading the old file then
// the log gives every run kept in order, the newest last.
TEST_F(RunLogTest, ManyRunsLeaveTwoFilesWithTheLatestRunsInOrder) {
  for (int run = 1; run <= 30; ++run) {
    RunLog run_log(options(600));
    platform::console::note("▶ run " + std::to_string(run) + "\n");
    run_log.start_writing(true);
    for (int i = 0; i < 3; ++i) platform::console::out("a line of the run, more or less\n");
    platform::console::note("🏁 end of run " + std::to_string(run) + "\n");

    EXPECT_LE(log().size(), 600u);
    EXPECT_LE(old_log().size(), 600u);
    auto listed = platform::list_dir(".");
    ASSERT_TRUE(listed);
    EXPECT_LE(listed->size(), 2u);
    std::vector<std::string> texts = log_texts(old_log() + log());
    EXPECT_EQ(texts.back(), "🏁 end of run " + std::to_string(run));
    int previous = 0;
    for (const std::string& text : texts) {
      if (!text.starts_with("▶ run ")) continue;
      int number = std::stoi(text.substr(std::string("▶ run ").size()));
      EXPECT_EQ(number, previous == 0 ? number : previous + 1) << "a run missing or out of order";
      previous = number;
    }
    EXPECT_EQ(previous, run);
  }
  EXPECT_TRUE(log_texts(log()).front().starts_with("▶ run ")) << "each run whole in one file";
}

// A log that cannot be written costs one console line, once, naming it; the messages reach
// the console as ever.
TEST_F(RunLogTest, ALogThatCannotBeWrittenCostsOneLineOnce) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* log_path;
  } cases[] = {
      {"a folder at the name", [] { ASSERT_TRUE(platform::create_dirs("actualizacion.log")); },
       "actualizacion.log"},
      {"a folder at the old name",
       [] {
         test_env::write_file("actualizacion.log", std::string(900, 'x') + "\n");
         ASSERT_TRUE(platform::create_dirs("actualizacion.log.1/inside"));
       },
       "actualizacion.log"},
      {"no folder to write in", [] {}, "no_such_folder/actualizacion.log"},
#ifndef _WIN32
      {"a full disk", [] {}, "/dev/full"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_env::ScratchDir scratch(/*enter=*/true);
    c.make();
    test_env::Transcript transcript;
    {
      LogOptions failing = options(1000);
      failing.path = c.log_path;
      RunLog run_log(failing);
      platform::console::out("uno\n");
      run_log.start_writing(true);
      platform::console::out("dos\n");
      platform::console::err("tres\n");
    }
    std::string all = transcript.all();
    const std::string warning = std::string("ERR:⚠️ No se puede escribir el registro ") +
                                c.log_path + ": ";
    size_t at = all.find(warning);
    ASSERT_NE(at, std::string::npos) << all;
    EXPECT_EQ(all.find(warning, at + 1), std::string::npos) << "once only\n" << all;
    EXPECT_NE(all.find(". La actualización sigue sin registro.\n", at), std::string::npos);
    all.erase(at, all.find('\n', at) + 1 - at);
    EXPECT_EQ(all, "uno\ndos\nERR:tres\n");
  }
}

// Two updaters in one folder: every line lands whole, the two runs' lines in their own order.
TEST_F(RunLogTest, TwoWritersAtOnceNeverMixALine) {
#ifdef _WIN32
  // Windows appends each write whole to an append-only handle; under Wine 8 two writers at
  // once were seen to overwrite each other's lines. The run holds its lines while it waits
  // for the lock, so two updaters do not write at once there in practice.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine's appends are not whole";
#endif
  RunLog first(options());
  RunLog second(options());
  first.start_writing(false);
  second.start_writing(false);
  auto write_many = [](RunLog& log, char tag) {
    std::string text(200, tag);
    for (int i = 0; i < 300; ++i) log.copy(Stream::Out, text + " " + std::to_string(i) + "\n");
  };
  std::thread a(write_many, std::ref(first), 'a');
  std::thread b(write_many, std::ref(second), 'b');
  a.join();
  b.join();
  int next[2] = {0, 0};
  std::vector<std::string> texts = log_texts(log());
  EXPECT_EQ(texts.size(), 600u);
  for (const std::string& text : texts) {
    int who = text[0] == 'a' ? 0 : 1;
    EXPECT_EQ(text, std::string(200, text[0]) + " " + std::to_string(next[who]++));
  }
}

TEST(RunLogTextTest, SecretsNeverReachTheLog) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"530 Login incorrect for marzipans.", "530 Login incorrect for ***."},
      {"PASS marzipans marzipansx xmarzipans", "PASS *** marzipansx xmarzipans"},
      {"Tamano del archivo: 417 bytes", "Tamano del archivo: *** bytes"},
      {"[  12.417] 4170 bytes, 1417 más, 417.5 o 2,417", "[  12.417] 4170 bytes, 1417 más, "
                                                          "417.5 o 2,417"},
      {"carpeta_417. (417)", "carpeta_***. (***)"},
      {"token=s3cr#t!&x", "token=***&x"},
      {"nada que ocultar", "nada que ocultar"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(without_secrets(c.text, {"marzipans", "417", "s3cr#t!", ""}), c.shown) << c.text;

  test_env::ScratchDir dir(/*enter=*/true);
  {
    LogOptions options{"actualizacion.log", "actualizacion.log.1", 1u << 20, {"marzipans"}};
    RunLog run_log(options);
    run_log.start_writing(true);
    test_env::Transcript transcript;
    platform::console::err("Error al iniciar sesin: [530] bad password marzipans\n");
  }
  EXPECT_EQ(log_texts(test_env::read_file("actualizacion.log")),
            std::vector<std::string>{"Error al iniciar sesin: [530] bad password ***"});
}

TEST(RunLogTextTest, TheFirstLineNamesMomentVersionPackageAndFeatures) {
  run::UpdaterSettings settings;
  settings.updater_version = "1.1";
  platform::LocalTime when{2026, 12, 17, 16, 39, 52, 60};
  EXPECT_EQ(log_header(when, "tarvion.zip", settings),
            "▶ 2026-12-17 16:39:52 +01:00 · velmora_pull 1.1 · paquete: tarvion.zip · firma: no · "
            "omitir sin cambios: no · delta: no\n");
  settings.signing_key = "RWQ...";
  settings.skip_unchanged = true;
  settings.delta_updates = true;
  EXPECT_EQ(log_header(when, "ventas", settings),
            "▶ 2026-12-17 16:39:52 +01:00 · velmora_pull 1.1 · paquete: ventas · firma: sí · "
            "omitir sin cambios: sí · delta: sí\n");
}

}  // namespace driver
