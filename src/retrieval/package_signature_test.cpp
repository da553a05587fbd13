// Whole runs in the process with the vendor's key built in, from a real FTP server
// (pyftpdlib) to the launch: a package whose signature verifies is installed, and every bad
// signature refuses the package before anything of it is opened.
#include "retrieval/package_signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "driver/run.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/launch_env.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace retrieval {

using test_env::Tree;

namespace {

using test_env::signing_fixture;
using test_env::signing_key_line;

// `text` with line `index` (from 0) replaced.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class SignedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_FIXTURES();
  }

  struct Outcome {
    int status = 0;
    std::string transcript;
    std::string launch_record;
    size_t waits = 0;
  };

  // One run that serves `package` and, unless nullopt, `minisig` beside it, over an
  // installed application in a fresh working folder.
  Outcome run(const std::string& package, const std::optional<std::string>& minisig) {
    work_.reset();  // the server must not start in a folder that is about to go
    updater_dir_.reset();
    test_ftp::RealFtpServer server;
    if (!server.running()) {
      ADD_FAILURE() << server.why();
      return {};
    }
    server.put_file("tarvion/tarvion.zip", package);
    if (minisig) server.put_file("tarvion/tarvion.zip.minisig", *minisig);
    // The updater and the application's launcher in their own folder; the working folder
    // holds the installed application.
    updater_dir_.emplace();
    test_env::install_fake_app(*updater_dir_ / "tarvion.exe");
    work_.emplace(/*enter=*/true);
    test_env::make_tree(
        ".", {{"tarvion.exe", "old exe"}, {"_internal/base_library.bin", "old library"}});
    run::UpdaterSettings settings;
    settings.server_host = "127.0.0.1";
    settings.server_port = server.port();
    settings.archive_password = "417";
    settings.signing_key = signing_key_line("key_a.pub");
    std::string own_path = *updater_dir_ / "velmora_pull.exe";

    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    Outcome outcome;
    outcome.status = driver::run_main({own_path, "tarvion.zip"}, settings, [&] {
      return std::expected<std::string, platform::SysError>(own_path);
    });
    outcome.transcript = transcript.all();
    outcome.launch_record = test_env::wait_for_launch_record();
    outcome.waits = sleeper.waits.size();
    return outcome;
  }

  static Tree installed() {
    Tree tree = test_env::read_tree(".");
    tree.erase("launched.txt");
    tree.erase("_internal.hidden-mark");  // the native stand-in for attrib +h
    return tree;
  }

  test_env::LaunchEnv launch_env_;
  std::optional<test_env::ScratchDir> updater_dir_;
  std::optional<test_env::ScratchDir> work_;
};

}  // namespace

TEST_F(SignedRunTest, APackageWithItsVendorsSignatureIsInstalled) {
  Outcome o = run(signing_fixture("install.zip"), signing_fixture("install.zip.minisig"));
  EXPECT_EQ(o.status, 0) << o.transcript;
  EXPECT_NE(o.transcript.find("Tamano del archivo: "), std::string::npos);
  // Verified before the release wait, that is before anything of the package is opened.
  EXPECT_NE(o.transcript.find("🔏 Firma verificada: tarvion 2.1\n"
                              "Esperando a que el archivo se libere completamente...\n"),
            std::string::npos)
      << o.transcript;
  EXPECT_NE(o.transcript.find("✅  Verificación final exitosa"), std::string::npos);
  EXPECT_EQ(o.launch_record, "end\n");
  EXPECT_EQ(test_env::read_file("_internal/base_library.bin"),
            test_env::read_file(test_env::fixture("install_pkg/_internal/base_library.bin")));
}

// Each bad signature: the pending failure speaks of the signature, the package is removed
// unopened, nothing installed changes, no postponement, and the application starts in error
// mode.
TEST_F(SignedRunTest, EveryBadSignatureRefusesThePackage) {
  const std::string package = signing_fixture("install.zip");
  const std::string good = signing_fixture("install.zip.minisig");
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string package;
    std::optional<std::string> minisig;
    std::string reason_start;
    // The signature comes before the package: without one nothing is downloaded; any other
    // is checked against the package once it has come.
    bool downloaded = true;
  } cases[] = {
      {"one byte of the package changed", tampered, good,
       "el contenido del paquete no coincide con la firma"},
      {"signed by another key", package, signing_fixture("install_other_key.minisig"),
       "la firma es de otra clave (ID "},
      {"no signature on the server", package, std::nullopt,
       "no se pudo descargar tarvion.zip.minisig: ", /*downloaded=*/false},
      {"the legacy form", package, signing_fixture("install_legacy.minisig"),
       "la firma tiene la forma antigua de minisign"},
      {"a signature line that is not base64", package, with_line(good, 1, "RWQ!!not base64!!"),
       "el archivo de firma tiene una línea de firma que no es base64 válido"},
      {"a signature line of the wrong length", package, with_line(good, 1, "RWQAAAAA"),
       "el archivo de firma tiene una línea de firma de 6 bytes en lugar de 74"},
      {"lines missing", package, good.substr(0, good.find('\n') + 1),
       "el archivo de firma está incompleto: le faltan líneas"},
      {"a changed trusted comment", package, with_line(good, 2, "trusted comment: tarvion 9.9"),
       "el comentario de confianza no coincide con su firma"},
      {"a signature file far too large", package, good + std::string(8000, '#'),
       "el archivo de firma es demasiado grande (más de 4096 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.package, c.minisig);
    const std::string pending = "La firma del paquete no es válida: " + c.reason_start;
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.launch_record.starts_with("[-no]\n[" + pending)) << o.launch_record;
    EXPECT_NE(o.transcript.find("ERR:" + pending), std::string::npos) << o.transcript;
    EXPECT_EQ(o.transcript.find("Archivo eliminado: tarvion.zip\n") != std::string::npos,
              c.downloaded)
        << o.transcript;
    EXPECT_EQ(o.transcript.find("Firma verificada"), std::string::npos);
    EXPECT_EQ(o.transcript.find("descompresi"), std::string::npos) << "never opened";
    EXPECT_EQ(o.waits, 0u) << "no waits of the installation";
    Tree after = installed();
    EXPECT_EQ(after.count("tarvion.zip"), 0u);
    EXPECT_EQ(after.count("posponer.update"), 0u) << "updating is not postponed";
    EXPECT_EQ(after["_internal/base_library.bin"], "old library");
    EXPECT_EQ(after["tarvion.exe"], "old exe");
  }
}

}  // namespace retrieval
