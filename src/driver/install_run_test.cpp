// A whole run in the process, from a real FTP server (pyftpdlib) to the launch, with the
// waits recorded instead of spent: the installation's part of the transcript, and what it
// leaves in the working folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "driver/run.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "retrieval/cut_download.h"
#include "retrieval/server_session.h"
#include "tests/support/launch_env.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace install {

using namespace std::chrono_literals;
using test_env::Tree;

namespace {

class InstallRunTest : public ::testing::Test {
 protected:
  // The stand-in application as `name` in `folder`.
  static void install_fake_app(const std::string& folder, const std::string& name) {
    test_env::install_fake_app(platform::join_path(folder, name));
  }

  // The updater's own file in `updater_dir`, with the application's stand-in beside it.
  static std::string place_updater(const test_env::ScratchDir& updater_dir) {
    std::string own_path = updater_dir / "u.exe";
    test_env::write_file(own_path, "the updater");
    install_fake_app(updater_dir.path(), "tarvion.exe");
    return own_path;
  }

  test_env::LaunchEnv launch_env_;
};

}  // namespace

// The updater runs from its own folder with the application's launcher, while the working
// folder holds an older installation: the package lands in the working folder.
TEST_F(InstallRunTest, CleanInstallOverAnOlderVersion) {
  VELMORA_REQUIRE_FIXTURES();
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("tarvion/tarvion.zip",
                  test_env::read_file(test_env::fixture("install_package_aes256.zip")));
  test_env::ScratchDir updater_dir;
  std::string own_path = place_updater(updater_dir);
  std::string exe_path = updater_dir / "tarvion.exe";

  test_env::ScratchDir work(/*enter=*/true);
  test_env::make_tree(".", {{"tarvion.exe", "old exe"},
                            {"_internal/base_library.bin", "old library"},
                            {"_internal/user.cfg", "kept"},
                            {"docs/", ""},
                            {"notes.txt", "kept too"}});
  ASSERT_TRUE(platform::set_read_only("tarvion.exe", true));
  run::UpdaterSettings settings;
  settings.server_host = "127.0.0.1";
  settings.server_port = server.port();
  settings.archive_password = "417";

  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  int status = driver::run_main({own_path, "tarvion.zip"}, settings, [&] {
    return std::expected<std::string, platform::SysError>(own_path);
  });

  EXPECT_EQ(status, 0);
  std::string all = transcript.all();
  size_t from = all.find("Esperando a que el archivo se libere completamente...\n");
  ASSERT_NE(from, std::string::npos) << all;
  EXPECT_EQ(all.substr(from),
            "Esperando a que el archivo se libere completamente...\n"
            "\n🔧 Iniciando nueva estrategia de descompresión segura para: tarvion.zip\n"
            "📁 Creando directorio temporal: temp_zip\n"
            "✅ Directorio temporal creado exitosamente\n"
            "⏳ Esperando 10 segundos para asegurar que el archivo ZIP esté liberado...\n"
            "\n📦 Intento de descompresión 1/3 en directorio temporal\n"
            "✅ Archivo ZIP disponible para descompresión\n"
            "🔓 Descomprimiendo en carpeta temporal: temp_zip\n"
            "✅ Descompresión completada en directorio temporal\n"
            "📁 Se encontraron 4 archivos/directorios descomprimidos\n"
            "\n🚚 Iniciando movimiento de archivos al raíz...\n"
            "\n🚀 INICIANDO ESTRATEGIA DE MOVIMIENTO SEGURO...\n"
            "\n🔍 Verificando permisos necesarios...\n"
            "✅  Permisos de escritura verificados\n"
            "✅  Se movieron 5 archivos/directorios al raíz exitosamente\n"
            "\n🧹  Forzando limpieza de archivos temporales...\n"
            "✅  Archivo ZIP eliminado: tarvion.zip\n"
            "\n🔍  Verificación final de archivos...\n"
            "✅  Verificación final exitosa - Archivos principales encontrados\n"
            "🚀 Ejecutando: " +
                exe_path + "\n");
  std::vector<std::chrono::milliseconds> tail = {2000ms, 10000ms, 1000ms};
  ASSERT_GE(sleeper.waits.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), sleeper.waits.end() - tail.size()));
  EXPECT_EQ(test_env::wait_for_launch_record(), "end\n");  // started with the flag clear

  Tree expected = test_env::read_tree(test_env::fixture("install_pkg"));
  expected["_internal/user.cfg"] = "kept";
  expected["notes.txt"] = "kept too";
  Tree installed = test_env::read_tree(".");
  installed.erase("launched.txt");
  installed.erase("_internal.hidden-mark");              // the native stand-in for attrib +h
  EXPECT_EQ(installed.erase("actualizacion.lock"), 1u);  // the lock stays, let go
  EXPECT_EQ(installed.erase("actualizacion.log"), 1u);   // and the run's log
  EXPECT_EQ(installed, expected);
}

// With the vendor's key, what is extracted is what was checked: another program that puts an
// unsigned package under the package's name while the run waits before the extraction
// (Windows refuses it the name; elsewhere the rename goes through) gets nothing installed.
TEST_F(InstallRunTest, APackageReplacedAfterItsCheckIsNotWhatIsInstalled) {
  VELMORA_REQUIRE_FIXTURES();
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("tarvion/tarvion.zip",
                  test_env::read_file(test_env::fixture("signing/install.zip")));
  server.put_file("tarvion/tarvion.zip.minisig",
                  test_env::read_file(test_env::fixture("signing/install.zip.minisig")));
  run::UpdaterSettings settings;
  settings.server_host = "127.0.0.1";
  settings.server_port = server.port();
  settings.archive_password = "417";
  settings.signing_key = test_env::signing_key_line("key_a.pub");

  test_env::ScratchDir updater_dir;
  std::string own_path = place_updater(updater_dir);
  test_env::ScratchDir work(/*enter=*/true);
  test_env::make_tree(".", {{"tarvion.exe", "old exe"}});

  // The other program acts during the release wait, after "Firma verificada", and again at
  // the settle wait, just before the first attempt opens the archive.
  struct Replacer : test_env::RecordingSleeper {
    std::vector<bool> replaced;
    void sleep(std::chrono::milliseconds d) override {
      RecordingSleeper::sleep(d);
      if (d != 2000ms && d != 10000ms) return;
      test_env::write_file("unsigned.zip",
                           test_env::read_file(test_env::fixture("install_duplicate.zip")));
      replaced.push_back(platform::rename_replace("unsigned.zip", "tarvion.zip").has_value());
    }
  } sleeper;
  test_env::Transcript transcript;
  int status = driver::run_main({own_path, "tarvion.zip"}, settings, [&] {
    return std::expected<std::string, platform::SysError>(own_path);
  });

  EXPECT_EQ(status, 0) << transcript.all();
  EXPECT_NE(transcript.out().find("🔏 Firma verificada: tarvion 2.1\n"), std::string::npos);
#ifdef _WIN32
  EXPECT_EQ(sleeper.replaced, std::vector<bool>({false, false}));
#else
  EXPECT_EQ(sleeper.replaced, std::vector<bool>({true, true}));
#endif
  EXPECT_EQ(test_env::wait_for_launch_record(), "end\n");
  Tree installed = test_env::read_tree(".");
  installed.erase("launched.txt");
  installed.erase("_internal.hidden-mark");
  installed.erase("unsigned.zip");  // what Windows would not let the other program rename
  EXPECT_EQ(installed.erase("actualizacion.lock"), 1u);  // the lock stays, let go
  EXPECT_EQ(installed.erase("actualizacion.log"), 1u);   // and the run's log
  // The signed package's signature, recorded once it was installed.
  EXPECT_EQ(installed["firma_instalada.minisig"],
            test_env::read_file(test_env::fixture("signing/install.zip.minisig")));
  installed.erase("firma_instalada.minisig");
  EXPECT_EQ(installed, test_env::read_tree(test_env::fixture("install_pkg")));
}

// Servers that send too much, too little or too slowly: each run ends, within the limits
// (shrunk here), in the error-mode launch of the installed application, and leaves the
// working folder as it was. A package that arrives shorter or longer than announced is not
// extracted and does not postpone updating.
TEST_F(InstallRunTest, HostileServersEndInTheErrorLaunch) {
  using namespace test_ftp;
  const std::vector<Step> to_the_package = {
      expect("USER anonymous", "230 Logged in"),
      expect("TYPE I", "200 Binary"),
      expect("CWD temp", "550 No"),
      epsv(),
      expect("LIST", "150 Listing"),
      data("drwxr-xr-x 2 ftp ftp 4096 Jan 01 10:00 tarvion\r\n"),
      reply("226 Done"),
      expect("CWD tarvion", "250 OK"),
      expect("SIZE tarvion.zip", "213 10000"),
      epsv(),
      expect("RETR tarvion.zip", "150 Go")};
  auto then = [&](std::vector<Step> tail) {
    std::vector<Step> script = {reply("220 ready")};
    script.insert(script.end(), to_the_package.begin(), to_the_package.end());
    script.insert(script.end(), tail.begin(), tail.end());
    return script;
  };
  struct Case {
    const char* what;
    std::vector<Step> script;
    std::string pending;
  } cases[] = {
      {"a greeting without end",
       {send_endless(std::string(4096, 'x'))},
       "Error al conectar al servidor FTP: Connection error: the server's reply is longer than "
       "65536 bytes"},
      {"a trickling greeting",
       {trickle("220 ready\r\n", 100ms)},
       "Error al conectar al servidor FTP: Connection error: the server's reply did not arrive "
       "within 300 ms"},
      {"a trickling download", then({data_trickle(std::string(10000, 'z'), 20ms)}),
       "Error al descargar el archivo: Connection error: the transfer received fewer than 1024 "
       "bytes in 300 ms"},
      {"fewer bytes than announced", then({data(std::string(5000, 'z')), reply("226 Done")}),
       "Error al descargar el archivo: llegaron 5000 de los 10000 bytes anunciados"},
      {"more bytes than announced", then({data_endless(std::string(8192, 'z'))}),
       "Error al descargar el archivo: el servidor envio mas de los 10000 bytes anunciados"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFtpServer server(c.script, ServerOptions{.probes = 1});
    test_env::ScratchDir updater_dir;
    std::string own_path = place_updater(updater_dir);
    test_env::ScratchDir work(/*enter=*/true);
    test_env::make_tree(".", {{"tarvion.exe", "old exe"}, {"_internal/lib.bin", "old library"}});
    Tree before = test_env::read_tree(".");
    run::UpdaterSettings settings;
    settings.server_host = "127.0.0.1";
    settings.server_port = server.port();
    settings.reply_timeout_ms = 300;
    settings.transfer_window_ms = 300;
    // The scripts speak one download's commands: no MDTM, no second transfer.
    settings.cut_download_max_age_secs = 0;
    settings.download_resumes = 0;

    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    int status = driver::run_main({own_path, "tarvion.zip"}, settings, [&] {
      return std::expected<std::string, platform::SysError>(own_path);
    });
    EXPECT_EQ(status, 1);  // the error-mode launch
    EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + c.pending + "]\nend\n");
    std::string all = transcript.all();
    EXPECT_NE(all.find("ERR:" + c.pending + "\n"), std::string::npos) << all;
    // Neither extraction nor QUIT after a broken transfer; no waits of the installation.
    EXPECT_EQ(all.find("descompresi"), std::string::npos) << all;
    EXPECT_TRUE(sleeper.waits.empty());
    Tree after = test_env::read_tree(".");
    after.erase("launched.txt");
    after.erase("_internal.hidden-mark");  // the native stand-in for attrib +h
    after.erase("actualizacion.lock");     // the run's lock, let go
    after.erase("actualizacion.log");      // and its log
    EXPECT_EQ(after, before);              // no package, no marker, no staging folder
  }
}

// A package put together from pieces that will not open, or that its signature refuses, is
// removed and comes once more whole in the same run: a cut download whose record lies about
// its release installs the server's package, nothing of it mixed in, and postpones nothing.
// Only a package that fails when whole postpones updating.
TEST_F(InstallRunTest, APackageFromPiecesThatFailsComesOnceMoreWhole) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string good = test_env::read_file(test_env::fixture("signing/install.zip"));
  const std::string minisig = test_env::read_file(test_env::fixture("signing/install.zip.minisig"));
  // Another release's first half, whose last bytes happen to agree with this one's: the
  // bytes asked for again on going on cannot tell them apart.
  std::string other_release = good.substr(0, good.size() / 2);
  for (size_t i = 0; i + 8192 < other_release.size(); ++i)
    other_release[i] = static_cast<char>(other_release[i] ^ 0x5a);
  const std::string damaged(good.size(), 'x');
  struct Case {
    const char* what;
    std::string package;        // the server's
    std::string kept;           // the cut download an earlier start left ("": none)
    std::vector<uint64_t> cuts;  // the server's cuts, one per transfer
    bool key;
    std::string again_line;     // "" when the package does not come again
    bool postponed;
  };
  const Case cases[] = {
      {"a lying record, no key", good, other_release, {}, false,
       "ERR:⚠️  El paquete reanudado no se pudo descomprimir; se descarga de nuevo completo...\n",
       false},
      // The signature file is the first transfer.
      {"a lying record, with a key", good, other_release, {}, true,
       "ERR:⚠️  La firma rechaza el paquete reanudado; se descarga de nuevo completo...\n", false},
      {"a damaged release cut in this run", damaged, "", {good.size() / 2}, false,
       "ERR:⚠️  El paquete reanudado no se pudo descomprimir; se descarga de nuevo completo...\n",
       true},
      {"a damaged release whole", damaged, "", {}, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_ftp::RealFtpServer server({.cut_after = c.cuts});
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("tarvion/tarvion.zip", c.package);
    server.put_file("tarvion/tarvion.zip.minisig", minisig);
    run::UpdaterSettings settings;
    settings.server_host = "127.0.0.1";
    settings.server_port = server.port();
    settings.archive_password = "417";
    if (c.key) settings.signing_key = test_env::signing_key_line("key_a.pub");

    test_env::ScratchDir updater_dir;
    std::string own_path = place_updater(updater_dir);
    test_env::ScratchDir work(/*enter=*/true);
    test_env::make_tree(".", {{"tarvion.exe", "old exe"}});
    if (!c.kept.empty()) {
      // The record names the server's release as the run will find it.
      auto session = retrieval::open_ftp_session(settings);
      ASSERT_TRUE(session.has_value());
      ASSERT_TRUE(session->change_folder("tarvion").has_value());
      auto when = session->modified_time("tarvion.zip");
      ASSERT_TRUE(when.has_value());
      retrieval::CutDownloadRecord record{
          c.package.size(), c.key ? retrieval::release_by_signature(minisig)
                                  : retrieval::release_by_time(*when)};
      test_env::write_file("tarvion.zip.parcial-descarga", c.kept);
      test_env::write_file("tarvion.zip.parcial-descarga.registro",
                           retrieval::record_text(record));
    }

    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    (void)driver::run_main({own_path, "tarvion.zip"}, settings, [&] {
      return std::expected<std::string, platform::SysError>(own_path);
    });
    std::string all = transcript.all();
    // Once at most: the whole download is not gone on with, so it never comes again.
    size_t times = 0;
    for (size_t at = all.find("se descarga de nuevo completo"); at != std::string::npos;
         at = all.find("se descarga de nuevo completo", at + 1))
      ++times;
    EXPECT_EQ(times, c.again_line.empty() ? 0u : 1u) << all;
    if (!c.again_line.empty()) EXPECT_NE(all.find(c.again_line), std::string::npos) << all;
    EXPECT_EQ(platform::path_exists("posponer.update"), c.postponed) << all;
    EXPECT_FALSE(platform::path_exists("tarvion.zip")) << all;
    EXPECT_FALSE(platform::path_exists("tarvion.zip.parcial-descarga")) << all;
    EXPECT_FALSE(platform::path_exists("tarvion.zip.parcial-descarga.registro")) << all;
    test_env::wait_for_launch_record();
    if (c.postponed) continue;
    Tree installed = test_env::read_tree(".");
    for (const char* name : {"launched.txt", "_internal.hidden-mark", "actualizacion.lock",
                             "actualizacion.log", "firma_instalada.minisig"})
      installed.erase(name);
    EXPECT_EQ(installed, test_env::read_tree(test_env::fixture("install_pkg")));
  }
}

}  // namespace install
