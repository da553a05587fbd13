// Whole runs in the process with unchanged packages skipped, from a real FTP server
// (pyftpdlib) to the launch: the record of the installed signature decides whether the
// package is downloaded at all; and, in every signed build, a release in stages that has not
// reached the machine's group is not downloaded either.
#include "driver/installed_signature.h"

#include <gtest/gtest.h>

#include <optional>

#include "driver/run.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/launch_env.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_signer.h"
#include "tests/support/tree.h"

namespace driver {
namespace {

using test_env::signing_fixture;

const char* kRecord = "firma_instalada.minisig";
const std::string kUpToDate =
    "✅ La aplicación ya está al día: file:install.zip hashed\n";

class SkipUnchangedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_FIXTURES();
    updater_dir_.emplace();
    test_env::install_fake_app(*updater_dir_ / "tarvion.exe");
    work_.emplace(/*enter=*/true);
    test_env::make_tree(".", {{"_internal/base_library.bin", "old library"}});
    settings_.signing_key = test_env::signing_key_line("key_a.pub");
    settings_.skip_unchanged = true;
    settings_.archive_password = "417";
    settings_.server_host = "127.0.0.1";
  }

  struct Outcome {
    int status = 0;
    std::string transcript;
    std::string launch_record;
    size_t waits = 0;
  };

  // One run against a server that offers install.zip with the signature `minisig`.
  Outcome run(const std::string& minisig) {
    test_ftp::RealFtpServer server;
    if (!server.running()) {
      ADD_FAILURE() << server.why();
      return {};
    }
    server.put_file("tarvion/tarvion.zip", signing_fixture("install.zip"));
    server.put_file("tarvion/tarvion.zip.minisig", minisig);
    settings_.server_port = server.port();
    (void)platform::remove_file("launched.txt");
    std::string own_path = *updater_dir_ / "velmora_pull.exe";
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    Outcome o;
    o.status = run_main({own_path, "tarvion.zip"}, settings_,
                        [&] { return std::expected<std::string, platform::SysError>(own_path); });
    o.transcript = transcript.all();
    if (platform::path_exists(*updater_dir_ / "tarvion.exe"))
      o.launch_record = test_env::wait_for_launch_record();
    o.waits = sleeper.waits.size();
    return o;
  }

  static bool downloaded(const Outcome& o) {
    return o.transcript.find("Tamano del archivo: ") != std::string::npos;
  }
  static bool installed(const Outcome& o) {
    return o.transcript.find("✅  Verificación final exitosa") != std::string::npos;
  }

  test_env::LaunchEnv launch_env_;
  std::optional<test_env::ScratchDir> updater_dir_;
  std::optional<test_env::ScratchDir> work_;
  run::UpdaterSettings settings_;
};

}  // namespace

TEST_F(SkipUnchangedTest, AnUnchangedPackageIsNeitherDownloadedNorInstalled) {
  const std::string t2 = signing_fixture("install_t2.minisig");
  Outcome first = run(t2);
  EXPECT_EQ(first.status, 0) << first.transcript;
  EXPECT_TRUE(downloaded(first) && installed(first)) << first.transcript;
  EXPECT_EQ(test_env::read_file(kRecord), t2);

  test_env::write_file("_internal/base_library.bin", "left as it is");
  Outcome again = run(t2);
  EXPECT_EQ(again.status, 0) << again.transcript;
  EXPECT_NE(again.transcript.find(kUpToDate), std::string::npos) << again.transcript;
  EXPECT_FALSE(downloaded(again)) << again.transcript;
  EXPECT_EQ(again.transcript.find("descompresi"), std::string::npos);
  EXPECT_EQ(again.waits, 0u);
  EXPECT_EQ(again.launch_record, "end\n");  // the normal launch
  EXPECT_EQ(test_env::read_file("_internal/base_library.bin"), "left as it is");
}

// Every other record, or a missing executable, means the package is downloaded, checked and
// installed, and its signature recorded.
TEST_F(SkipUnchangedTest, AnythingButTheSameSignatureInstallsThePackage) {
  const std::string t1 = signing_fixture("install_t1.minisig");
  const std::string t2 = signing_fixture("install_t2.minisig");
  struct Case {
    const char* what;
    std::optional<std::string> record;
    bool remove_exe;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"a new package (older record)", t1, false},
      {"a damaged record", "not a signature at all", false},
      {"a record by another key", signing_fixture("install_other_key.minisig"), false},
      {"the executable deleted", t2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::remove_file(kRecord);
    if (c.record) test_env::write_file(kRecord, *c.record);
    if (c.remove_exe) {
      ASSERT_TRUE(platform::remove_file(*updater_dir_ / "tarvion.exe"));
    }
    Outcome o = run(t2);
    EXPECT_TRUE(downloaded(o) && installed(o)) << o.transcript;
    EXPECT_EQ(o.transcript.find("ya está al día"), std::string::npos);
    EXPECT_EQ(test_env::read_file(kRecord), t2);
    if (c.remove_exe) test_env::install_fake_app(*updater_dir_ / "tarvion.exe");
  }
}

// In every signed build, skipping or not: a package signed before the installed one, or
// without a time once the installed one has one, is refused before anything of it is
// opened, and nothing installed changes.
TEST_F(SkipUnchangedTest, AnEarlierReleaseIsRefusedInEverySignedBuild) {
  const std::string t2 = signing_fixture("install_t2.minisig");
  const std::string refused = "La firma del paquete no es válida: ";
  struct Case {
    const char* what;
    std::string minisig;
    std::string reason;
  } cases[] = {
      {"signed earlier", signing_fixture("install_t1.minisig"),
       "la firma es más antigua que la instalada (1700000000 < 1800000000)"},
      {"undated", signing_fixture("install.zip.minisig"),
       "la firma no lleva fecha (timestamp:) y la instalada sí (1800000000)"},
  };
  for (bool skip : {true, false}) {
    settings_.skip_unchanged = skip;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (skip ? ", skipping unchanged" : ", always fetching"));
      test_env::write_file(kRecord, t2);
      Outcome o = run(c.minisig);
      const std::string pending = refused + c.reason;
      EXPECT_EQ(o.status, 1);
      EXPECT_NE(o.transcript.find("ERR:" + pending + "\n"), std::string::npos) << o.transcript;
      EXPECT_EQ(o.launch_record, "[-no]\n[" + pending + "]\nend\n");
      // The signature comes first in every signed build: the package is not even downloaded.
      EXPECT_FALSE(downloaded(o)) << o.transcript;
      EXPECT_EQ(o.transcript.find("Firma verificada"), std::string::npos) << o.transcript;
      EXPECT_EQ(o.transcript.find("descompresi"), std::string::npos) << o.transcript;
      EXPECT_FALSE(platform::path_exists("tarvion.zip"));
      EXPECT_EQ(test_env::read_file("_internal/base_library.bin"), "old library");
      EXPECT_EQ(test_env::read_file(kRecord), t2);
      EXPECT_FALSE(platform::path_exists("posponer.update"));
    }
  }
}

// Without skipping, the record still keeps out earlier releases: every start downloads and
// installs, and the signature of each installation is recorded.
TEST_F(SkipUnchangedTest, WithoutSkippingEveryStartInstallsAndRecords) {
  settings_.skip_unchanged = false;
  Outcome o = run(signing_fixture("install_t1.minisig"));
  EXPECT_TRUE(downloaded(o) && installed(o)) << o.transcript;
  EXPECT_EQ(test_env::read_file(kRecord), signing_fixture("install_t1.minisig"));
  o = run(signing_fixture("install_t2.minisig"));
  EXPECT_TRUE(downloaded(o) && installed(o)) << o.transcript;
  EXPECT_EQ(test_env::read_file(kRecord), signing_fixture("install_t2.minisig"));
  o = run(signing_fixture("install_t2.minisig"));
  EXPECT_TRUE(downloaded(o) && installed(o)) << o.transcript;
}

// The last group waits: not a byte of the package, the application started as it is, no
// postponement; the first group installs the same release at the same moment. Skipping
// unchanged packages or not, the signature comes first. The clock is the test's.
TEST_F(SkipUnchangedTest, AReleaseInStagesReachesOneGroupAndNotYetAnother) {
  test_env::TestKey key(5);
  settings_.signing_key = key.public_line();
  const std::string minisig = key.sign(signing_fixture("install.zip"),
                                       "timestamp:1800000000\trollout:48\ttarvion 2");
  using namespace std::chrono_literals;
  const auto signed_at = std::chrono::sys_seconds(1800000000s);
  test_env::FixedClock clock(signed_at + 1h);
  const std::string waiting = "⏳ La versión nueva llegará a este equipo a partir del " +
                              platform::local_date_time(signed_at + 6 * 48h) + "\n";
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping unchanged" : "always fetching");
    settings_.skip_unchanged = skip;
    (void)platform::remove_file(kRecord);
    test_env::write_file("_internal/base_library.bin", "old library");

    test_env::write_file("grupo_actualizacion.txt", "6\n");
    Outcome last = run(minisig);
    EXPECT_EQ(last.status, 0) << last.transcript;
    EXPECT_NE(last.transcript.find(waiting), std::string::npos) << last.transcript;
    EXPECT_FALSE(downloaded(last)) << last.transcript;
    EXPECT_EQ(last.transcript.find("Firma verificada"), std::string::npos);
    EXPECT_EQ(last.waits, 0u);
    EXPECT_EQ(last.launch_record, "end\n");
    EXPECT_FALSE(platform::path_exists("tarvion.zip"));
    EXPECT_FALSE(platform::path_exists("posponer.update"));
    EXPECT_FALSE(platform::path_exists(kRecord));
    EXPECT_EQ(test_env::read_file("_internal/base_library.bin"), "old library");

    test_env::write_file("grupo_actualizacion.txt", "0\n");
    Outcome first = run(minisig);
    EXPECT_EQ(first.status, 0) << first.transcript;
    EXPECT_TRUE(downloaded(first) && installed(first)) << first.transcript;
    EXPECT_NE(first.transcript.find("🔏 Firma verificada: tarvion 2\n"), std::string::npos)
        << first.transcript;
    EXPECT_EQ(first.transcript.find("⏳ La versión nueva"), std::string::npos)
        << first.transcript;
    EXPECT_EQ(first.launch_record, "end\n");
    EXPECT_EQ(test_env::read_file(kRecord), minisig);

    // Once installed, the release is not waited for again, whatever the group.
    test_env::write_file("grupo_actualizacion.txt", "6\n");
    Outcome again = run(minisig);
    EXPECT_EQ(again.transcript.find("⏳ La versión nueva"), std::string::npos)
        << again.transcript;
    EXPECT_EQ(again.launch_record, "end\n");
  }
}

}  // namespace driver
