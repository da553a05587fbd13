#include "driver/run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/banner.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/path.h"
#include "tests/support/launch_env.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace driver {

TEST(RunTest, OwnPathUnknownEndsWithoutLaunch) {
  test_env::ScratchDir dir(/*enter=*/true);
  test_env::Transcript transcript;
  int status = run_main({"velmora_pull"}, run::UpdaterSettings{}, [] {
    return std::expected<std::string, platform::SysError>(
        std::unexpected(platform::SysError{5, "Acceso denegado."}));
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(transcript.all(), banner_text() +
                                  "APP procesando: tarvion\n"
                                  "ERR:Error: no se pudo obtener la ruta del ejecutable: "
                                  "Acceso denegado. (os error 5)\n");
  // No lock was taken, and the log holds the run all the same.
  std::string log = test_env::read_file("actualizacion.log");
  EXPECT_NE(log.find("] APP procesando: tarvion\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("] 🏁 Resultado: error: no se pudo obtener la ruta del ejecutable: "
                            "Acceso denegado. (os error 5); estado de salida 1\n"))
      << log;
}

// The stop's own text where it is the application's, over a failure left pending earlier;
// the pending failure everywhere else.
TEST(RunTest, TheApplicationGetsTheStopsTextOrElseThePendingFailure) {
  using Kind = run::Stop::Kind;
  const struct {
    std::optional<Kind> kind;  // none: the package was installed
    std::optional<std::string> pending;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "Error al cerrar la conexion FTP: x", "Error al cerrar la conexion FTP: x"},
      {Kind::LaunchInErrorMode, "earlier", "stop's"},
      {Kind::SkipInstallation, "earlier", "stop's"},
      {Kind::SkipInstallation, std::nullopt, "stop's"},
      {Kind::Postpone, "earlier", "stop's"},
      {Kind::UpToDate, std::nullopt, std::nullopt},
      {Kind::UpToDate, "earlier", "earlier"},
      {Kind::NotYet, "earlier", "earlier"},
      {Kind::NotFoundAfterMove, "earlier", "earlier"},
      {Kind::NotFoundAfterMove, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind ? static_cast<int>(*c.kind) : -1);
    run::RunContext ctx;
    ctx.pending_failure = c.pending;
    run::Stop stop{c.kind.value_or(Kind::Fatal), "stop's"};
    EXPECT_EQ(text_for_application(ctx, c.kind ? &stop : nullptr), c.expected);
  }
}

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;

// A whole run in the process that ends in a launch of the stand-in application, from the
// folder `app` (the working folder) where the updater also lies.
class LaunchingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::create_dirs(app_));
    ASSERT_TRUE(platform::change_dir(app_));
    test_env::install_fake_app(exe_path_);
    ASSERT_TRUE(platform::create_dirs("_internal"));
  }
  void TearDown() override { (void)platform::change_dir(dir_.path()); }

  int run(std::vector<std::string> args, const run::UpdaterSettings& settings) {
    args.insert(args.begin(), own_path_);
    return run_main(args, settings,
                    [&] { return std::expected<std::string, platform::SysError>(own_path_); });
  }

  // Settings whose server is a port where nothing listens, or `port`.
  static run::UpdaterSettings settings_for(uint16_t port = 1) {
    run::UpdaterSettings s;
    s.server_host = "127.0.0.1";
    s.server_port = port;
    s.connect_timeout_secs = 2;
    s.inactivity_timeout_secs = 2;
    return s;
  }

  void check_cut_off_move_repaired(bool postponed, int status, const std::string& record_start);

  test_env::ScratchDir dir_{/*enter=*/true};
  std::string app_ = dir_ / "app";
  std::string own_path_ = platform::join_path(app_, "velmora_pull.exe");
  std::string exe_path_ = platform::join_path(app_, "tarvion.exe");
  test_env::LaunchEnv launch_env_;
  test_env::RecordingSleeper sleeper_;
};

std::string refusal(const std::string& name) {
  return "Nombre de paquete no permitido: " + name +
         ". Debe ser un nombre de archivo simple en la carpeta de la aplicación, distinto de los "
         "archivos de la aplicación y del actualizador.";
}

}  // namespace

// A move killed half way left the new executable in place and the old one in a pending
// backup; the run puts the old one back before deciding anything else, so that even a run
// that goes no further starts a whole application.
void LaunchingRunTest::check_cut_off_move_repaired(bool postponed, int status,
                                                   const std::string& record_start) {
  // As the move leaves it: the installed files renamed aside, new ones in their place.
  const std::string old_exe = test_env::read_file(exe_path_);
  ASSERT_TRUE(platform::create_dirs(".velmora_backup/1/files/_internal"));
  test_env::write_file(".velmora_backup/1/pending", "");
  ASSERT_TRUE(platform::rename_replace(exe_path_, ".velmora_backup/1/files/tarvion.exe"));
  test_env::write_file(".velmora_backup/1/files/_internal/lib.dll", "old library");
  test_env::write_file(exe_path_, "half of a new executable");
  test_env::write_file("_internal/lib.dll", "new library");
  if (postponed) test_env::write_file("posponer.update", "");

  test_env::Transcript transcript;
  EXPECT_EQ(run({}, settings_for()), status) << transcript.all();
  EXPECT_EQ(test_env::read_file(exe_path_), old_exe);
  EXPECT_EQ(test_env::read_file("_internal/lib.dll"), "old library");
  EXPECT_FALSE(platform::path_exists(".velmora_backup"));
  std::string record = test_env::wait_for_launch_record();
  EXPECT_TRUE(record.starts_with(record_start)) << record;
}

TEST_F(LaunchingRunTest, CutOffMoveIsRepairedWhenTheRunIsPostponed) {
  check_cut_off_move_repaired(/*postponed=*/true, 0, "end\n");
}

TEST_F(LaunchingRunTest, CutOffMoveIsRepairedWhenTheServerIsUnreachable) {
  check_cut_off_move_repaired(/*postponed=*/false, 1, "[-no]\n[Error al conectar al servidor: ");
}

namespace {

// Another updater working in the folder: an open of its lock file.
platform::FileLock other_updater() {
  auto held = platform::try_lock_file("actualizacion.lock");
  EXPECT_TRUE(held && held->has_value());
  return held && *held ? std::move(**held) : platform::FileLock();
}

const char* const kLockWaitLine =
    "🔒 Otra copia del actualizador está trabajando en esta carpeta; se espera a que "
    "termine...\n";

}  // namespace

// A second start while an update runs: it waits, then starts the application as the first
// left it, without touching the first one's package, staging folder, marker or records.
TEST_F(LaunchingRunTest, SecondUpdaterWaitsThenStartsWithoutUpdating) {
  platform::FileLock other = other_updater();
  test_env::write_file("tarvion.zip", "the other updater's download");
  ASSERT_TRUE(platform::create_dirs("temp_zip/_internal"));
  test_env::write_file("temp_zip/_internal/lib.dll", "being extracted");
  test_env::write_file("firma_instalada.minisig", "the other updater's record");
  sleeper_.after_each = [&] {
    if (sleeper_.waits.size() == 2) other.release();
  };
  test_env::Transcript transcript;
  EXPECT_EQ(run({"tarvion.zip"}, settings_for()), 0) << transcript.all();
  EXPECT_NE(transcript.out().find(kLockWaitLine), std::string::npos) << transcript.all();
  EXPECT_EQ(transcript.all().find("Conexin TCP"), std::string::npos) << "no server contacted";
  EXPECT_EQ(test_env::wait_for_launch_record(), "end\n");
  EXPECT_EQ(test_env::read_file("tarvion.zip"), "the other updater's download");
  EXPECT_EQ(test_env::read_file("temp_zip/_internal/lib.dll"), "being extracted");
  EXPECT_EQ(test_env::read_file("firma_instalada.minisig"), "the other updater's record");
  EXPECT_FALSE(platform::path_exists("posponer.update"));
}

// While the other updater lives, its backup is a live one: the waiting run never takes it
// for a cut move, and after the bound it starts the application in error mode, saying why.
TEST_F(LaunchingRunTest, WaitThatRunsOutLeavesTheOtherUpdatersMoveAlone) {
  platform::FileLock other = other_updater();
  ASSERT_TRUE(platform::create_dirs(".velmora_backup/1/files"));
  test_env::write_file(".velmora_backup/1/pending", "");
  ASSERT_TRUE(platform::rename_replace(exe_path_, ".velmora_backup/1/files/tarvion.exe"));
  test_env::install_fake_app(exe_path_);  // the new version, just moved in
  const std::string new_exe = test_env::read_file(exe_path_);
  run::UpdaterSettings settings = settings_for();
  settings.lock_wait_secs = 2;
  test_env::Transcript transcript;
  EXPECT_EQ(run({}, settings), 1) << transcript.all();
  const std::string text =
      "Otra copia del actualizador sigue trabajando en esta carpeta tras 2 segundos de espera; "
      "se inicia la aplicación sin actualizar";
  EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + text + "]\nend\n");
  EXPECT_TRUE(platform::path_exists(".velmora_backup/1/pending"));
  EXPECT_TRUE(platform::path_exists(".velmora_backup/1/files/tarvion.exe"));
  EXPECT_EQ(test_env::read_file(exe_path_), new_exe);
}

// The updater waited for was killed in the middle of its move: once the lock is free, no
// live updater is at work, and the waiting run repairs the cut move before it launches.
TEST_F(LaunchingRunTest, WaiterRepairsTheMoveOfAnUpdaterThatDied) {
  platform::FileLock other = other_updater();
  sleeper_.after_each = [&] { other.release(); };
  check_cut_off_move_repaired(/*postponed=*/false, 0, "end\n");
}

// "velmora_pull tarvion.exe" would have the leftover check delete the application.
TEST_F(LaunchingRunTest, ArgumentNamingTheApplicationDeletesNothing) {
  const std::string exe = test_env::read_file(exe_path_);
  for (const char* arg : {"tarvion.exe", "TARVION.EXE"}) {
    (void)platform::remove_file("launched.txt");
    test_env::Transcript transcript;
    EXPECT_EQ(run({arg}, settings_for()), 1) << arg;
    std::string text = refusal("tarvion.exe");  // the name as the run uses it, lower-cased
    EXPECT_NE(transcript.all().find("ERR:" + text + "\n"), std::string::npos) << transcript.all();
    EXPECT_EQ(transcript.all().find("Conexin TCP"), std::string::npos) << "no server contacted";
    EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + text + "]\nend\n") << arg;
    EXPECT_EQ(test_env::read_file(exe_path_), exe) << arg;
  }
}

// Without an argument the package is named after the listing line: a line that climbs out
// of the working folder must neither write nor delete anything there.
TEST_F(LaunchingRunTest, ClimbingNameFromTheListingTouchesNothingOutside) {
  test_env::write_file(dir_ / "victim.txt", "not ours");
  const std::string line = "tarvion/../../victim.txt";
  ScriptedFtpServer server(
      {reply("220 ready"), expect("USER anonymous", "230 Welcome"), expect("TYPE I", "200 Ok"),
       expect("CWD temp", "550 No such file or directory."), epsv(),
       expect("LIST", "150 Here it comes"),
       data("drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 " + line + "\r\n"), reply("226 Done"),
       expect("CWD " + line, "250 Ok")},
      ServerOptions{.probes = 1});
  test_env::Transcript transcript;
  EXPECT_EQ(run({}, settings_for(server.port())), 1) << transcript.all();
  EXPECT_NE(transcript.err().find(refusal(line) + "\n"), std::string::npos) << transcript.all();
  EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + refusal(line) + "]\nend\n");
  EXPECT_EQ(test_env::read_file(dir_ / "victim.txt"), "not ours");
  EXPECT_EQ(server.commands().back(), "CWD " + line);  // no SIZE, no RETR
}

namespace {

std::vector<std::string> log_texts() {
  return test_env::log_texts(test_env::read_file("actualizacion.log"));
}

bool has_line_starting(const std::vector<std::string>& texts, const std::string& start) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.starts_with(start); });
}

}  // namespace

// Each run appends its lines: the first names the package, then what the console showed and
// how long the steps took, and the last the outcome with the exit status.
TEST_F(LaunchingRunTest, EachRunLeavesItsLinesAndItsOutcome) {
  struct Case {
    const char* name;
    bool postponed;
    int status;
    const char* shown;     // a console line the log holds too
    const char* step;      // a step whose time it notes, or ""
    const char* outcome;   // the start of the last line
  } cases[] = {
      {"unreachable server", false, 1, "Error al conectar al servidor", "⏱ conexión: ",
       "🏁 Resultado: la aplicación se inició en modo error: Error al conectar al servidor: "},
      {"postponed", true, 0, "Actualizacion pospuesta: ", "",
       "🏁 Resultado: actualización pospuesta; la aplicación se inició en modo normal; estado de "
       "salida 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_file("actualizacion.log");
    (void)platform::remove_file("launched.txt");
    if (c.postponed) test_env::write_file("posponer.update", "");
    test_env::Transcript transcript;
    EXPECT_EQ(run({"tarvion.zip"}, settings_for()), c.status) << transcript.all();
    (void)test_env::wait_for_launch_record();
    std::vector<std::string> texts = log_texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_TRUE(texts.front().starts_with("▶ ")) << texts.front();
    EXPECT_NE(texts.front().find(" · paquete: tarvion.zip · firma: no · "), std::string::npos);
    EXPECT_EQ(texts[1], "╔══════════════════════════════════════════════════════════╗");
    EXPECT_TRUE(has_line_starting(texts, c.shown));
    if (*c.step) {
      EXPECT_TRUE(has_line_starting(texts, c.step));
    }
    EXPECT_TRUE(texts.back().starts_with(c.outcome)) << texts.back();
    EXPECT_TRUE(texts.back().ends_with("; estado de salida " + std::to_string(c.status)));
    EXPECT_EQ(transcript.all().find("registro"), std::string::npos) << "no line about the log";
  }
}

// A server that quotes the password back: the console shows its reply as ever, the log never
// holds the password.
TEST_F(LaunchingRunTest, ThePasswordNeverReachesTheLog) {
  ScriptedFtpServer server({reply("220 ready"), expect("USER anonymous", "331 Password?"),
                            expect("PASS marzipans", "530 Login incorrect for marzipans")},
                           ServerOptions{.probes = 1});
  run::UpdaterSettings settings = settings_for(server.port());
  settings.ftp_password = "marzipans";
  test_env::Transcript transcript;
  EXPECT_EQ(run({}, settings), 1) << transcript.all();
  EXPECT_NE(transcript.err().find("Login incorrect for marzipans"), std::string::npos);
  std::vector<std::string> texts = log_texts();
  EXPECT_TRUE(has_line_starting(texts, "🏁 Resultado: la aplicación se inició en modo error: "));
  for (const std::string& text : texts) EXPECT_EQ(text.find("marzipans"), std::string::npos) << text;
  EXPECT_NE(texts.back().find("Login incorrect for ***"), std::string::npos) << texts.back();
}

}  // namespace driver
