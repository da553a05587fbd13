// Whole runs in the process over a list of sources, from real servers (nginx over HTTPS with a
// test CA, pyftpdlib) to the launch, with the waits recorded instead of spent: which source
// a run gives up, with which line, and which one installs. Faults a real server will not
// produce (a source that accepts and then says nothing) come from a bare listener.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "driver/failover.h"
#include "driver/run.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "tests/support/https_test_server.h"
#include "tests/support/launch_env.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_signer.h"
#include "tests/support/tree.h"

namespace driver {
namespace {

const char* kInstalledRecord = "firma_instalada.minisig";

std::string https(uint16_t port, const std::string& path) {
  return "https://localhost:" + std::to_string(port) + path;
}

// A port where nothing listens: one the system just gave out and took back.
uint16_t closed_port() {
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
  EXPECT_TRUE(listener.has_value());
  if (!listener) return 1;
  return listener->local_address().value().port;
}

class SourcesRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_FIXTURES();
    https_ = &test_https::HttpsTestServer::shared();
    VELMORA_REQUIRE_HTTPS_SERVER(*https_);
    updater_dir_.emplace();
    test_env::install_fake_app(*updater_dir_ / "tarvion.exe");
    work_.emplace(/*enter=*/true);
    test_env::make_tree(".", {{"_internal/base_library.bin", "old library"}});
    settings_.signing_key = key_.public_line();
    settings_.archive_password = "417";
    settings_.connect_timeout_secs = 1;
    settings_.inactivity_timeout_secs = 1;
    settings_.reply_timeout_ms = 1000;
    // The release installed: signed before everything the sources offer but the oldest.
    test_env::write_file(kInstalledRecord, key_.sign(old_package_, "timestamp:1700000000\ttarvion 1"));
  }

  // A release laid out as a source serves it, under `root` of the HTTPS server.
  void serve_https(const std::string& root, const std::string& package,
                   const std::string& minisig) {
    https_->put_file(root + "/tarvion/tarvion.zip", package);
    https_->put_file(root + "/tarvion/tarvion.zip.minisig", minisig);
  }

  struct Outcome {
    int status = 0;
    std::string transcript;
    std::string launch_record;
  };

  Outcome run(const std::string& sources) {
    settings_.sources = sources;
    // The record is this run's own: a case must not go on while the launch of the one before
    // it (whose child still holds the folder's lock until it becomes the application) is
    // under way.
    (void)platform::remove_file("launched.txt");
    std::string own_path = *updater_dir_ / "velmora_pull.exe";
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    Outcome o;
    o.status = run_main({own_path, "tarvion.zip"}, settings_,
                        [&] { return std::expected<std::string, platform::SysError>(own_path); });
    o.transcript = transcript.all();
    o.launch_record = test_env::wait_for_launch_record();
    return o;
  }

  static bool installed(const Outcome& o) {
    return o.transcript.find("✅  Verificación final exitosa") != std::string::npos;
  }

  test_env::LaunchEnv launch_env_;
  test_https::HttpsTestServer* https_ = nullptr;
  test_env::TestKey key_{11};
  const std::string old_package_ = "the installed release's package";
  std::optional<test_env::ScratchDir> updater_dir_;
  std::optional<test_env::ScratchDir> work_;
  run::UpdaterSettings settings_;
};

}  // namespace

// Each fault of the first source costs one line naming it and why; the second source, HTTPS
// or FTP under its folder, installs the release, whose signature is then the record.
TEST_F(SourcesRunTest, AFirstSourceThatFailsIsGivenUpAndTheNextInstalls) {
  const std::string package = test_env::signing_fixture("install.zip");
  const std::string minisig = key_.sign(package, "timestamp:1800000000\ttarvion 2");
  serve_https("good", package, minisig);
  test_ftp::RealFtpServer ftp;
  VELMORA_REQUIRE_REAL_SERVER(ftp);
  ftp.put_file("mirror/tarvion/tarvion.zip", package);
  ftp.put_file("mirror/tarvion/tarvion.zip.minisig", minisig);
  ftp.put_file("elsewhere/other/readme.txt", "not the application");
  const std::string good_https = https(https_->port(), "/good");
  const std::string good_ftp = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/mirror";

  // A source that takes the connection and never says a word.
  auto silent = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
  ASSERT_TRUE(silent.has_value());
  const uint16_t silent_port = silent->local_address().value().port;

  serve_https("truncated", package.substr(0, package.size() / 2), minisig);
  // A CDN's cache: the new package beside the signature of a release between the two.
  serve_https("stale", package, key_.sign("another package", "timestamp:1750000000\ttarvion 1.5"));
  serve_https("older", old_package_, key_.sign(old_package_, "timestamp:1600000000\ttarvion 0"));

  struct Case {
    const char* what;
    std::string first;
    std::string second;
    std::string why;  // the start of the reason in the given-up line
  } cases[] = {
      {"nothing listens", https(closed_port(), "/good"), good_ftp,
       "Error al conectar a la fuente: Connection error"},
      {"it hangs", https(silent_port, "/good"), good_https,
       "Error al conectar a la fuente: Connection error"},
      {"a certificate nobody trusts", https(https_->untrusted_port(), "/good"), good_https,
       "Error al conectar a la fuente: Connection error"},
      {"no package there", https(https_->port(), "/missing"), good_ftp,
       "El paquete tarvion/tarvion.zip no esta en la fuente: HTTP error 404"},
      {"a truncated package", https(https_->port(), "/truncated"), good_ftp,
       "La firma del paquete no es válida: "},
      {"a stale signature beside a new package", https(https_->port(), "/stale"), good_https,
       "La firma del paquete no es válida: "},
      {"an older signed release", https(https_->port(), "/older"), good_ftp,
       "La firma del paquete no es válida: "},
      {"an FTP source without the application",
       "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/elsewhere", good_https,
       "La carpeta tarvion no existe en el servidor FTP."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::write_file("_internal/base_library.bin", "old library");
    test_env::write_file(kInstalledRecord, key_.sign(old_package_, "timestamp:1700000000\ttarvion 1"));
    auto first = run::parse_sources(c.first, true);
    ASSERT_TRUE(first.has_value());

    Outcome o = run(c.first + " " + c.second);
    EXPECT_EQ(o.status, 0) << o.transcript;
    std::string line = "ERR:Fuente " + run::source_text(first->front()) + " descartada: " + c.why;
    EXPECT_NE(o.transcript.find(line), std::string::npos) << o.transcript;
    EXPECT_EQ(o.transcript.find("descartada", o.transcript.find(line) + line.size()),
              std::string::npos)
        << o.transcript;
    EXPECT_TRUE(installed(o)) << o.transcript;
    EXPECT_NE(o.transcript.find("🔏 Firma verificada: tarvion 2\n"), std::string::npos);
    EXPECT_EQ(o.launch_record, "end\n");  // the normal launch
    EXPECT_EQ(test_env::read_file(kInstalledRecord), minisig);
    EXPECT_FALSE(platform::path_exists("tarvion.zip"));
  }
}

// When every source failed, the application starts in error mode with one line per source,
// and the installed release is left as it was.
TEST_F(SourcesRunTest, EverySourceFailedNamesEachInTheErrorModeText) {
  serve_https("older-only", old_package_,
              key_.sign(old_package_, "timestamp:1600000000\ttarvion 0"));
  const std::string down = https(closed_port(), "/a");
  const std::string missing = https(https_->port(), "/nowhere");
  const std::string older = https(https_->port(), "/older-only");
  Outcome o = run(down + "," + missing + "," + older);
  const std::string text = "Ninguna fuente sirvio la actualizacion:\n" + down +
                           ": Error al conectar a la fuente: Connection error";
  EXPECT_NE(o.transcript.find("ERR:" + text), std::string::npos) << o.transcript;
  EXPECT_NE(o.transcript.find("\n" + missing +
                              ": El paquete tarvion/tarvion.zip no esta en la "
                              "fuente: HTTP error 404\n" +
                              older + ": La firma del paquete no es válida: "),
            std::string::npos)
      << o.transcript;
  EXPECT_FALSE(installed(o));
  EXPECT_EQ(test_env::read_file("_internal/base_library.bin"), "old library");
  // The error-mode launch carries the text.
  EXPECT_NE(o.launch_record.find("Ninguna fuente sirvio la actualizacion:"), std::string::npos)
      << o.launch_record;
}

// A stop that is no fault of the source ends the run there: an unchanged release with
// unchanged packages skipped is not looked for anywhere else.
TEST_F(SourcesRunTest, UpToDateOnTheFirstSourceEndsTheRun) {
  const std::string installed_minisig = key_.sign(old_package_, "timestamp:1700000000\ttarvion 1");
  serve_https("same", old_package_, installed_minisig);
  settings_.skip_unchanged = true;
  const std::string second = https(https_->port(), "/never-asked");
  Outcome o = run(https(https_->port(), "/same") + " " + second);
  EXPECT_NE(o.transcript.find("✅ La aplicación ya está al día: tarvion 1\n"), std::string::npos)
      << o.transcript;
  EXPECT_EQ(o.transcript.find("descartada"), std::string::npos) << o.transcript;
  EXPECT_EQ(https_->access_log().find("/never-asked"), std::string::npos);
}

}  // namespace driver
