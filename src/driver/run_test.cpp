#include "driver/run.h"

#include <gtest/gtest.h>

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

const char* const kWaitLine =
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
  EXPECT_NE(transcript.out().find(kWaitLine), std::string::npos) << transcript.all();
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

}  // namespace driver
