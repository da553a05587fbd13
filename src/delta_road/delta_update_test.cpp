// Whole runs in the process with delta updates on, from a real FTP server (pyftpdlib): only
// the entries that differ from the installed files are fetched and installed, and every way
// the road can fail gives way to the full download in the same run, which then installs the
// release as before.
#include "delta_road/delta_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delta/manifest.h"
#include "delta_road/package_ranges.h"
#include "driver/run.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "retrieval/server_session.h"
#include "signing/minisign.h"
#include "tests/support/launch_env.h"
#include "tests/support/package_manifest.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_signer.h"
#include "tests/support/tree.h"
#include "zip/archive.h"

namespace delta_road {
namespace {

using test_env::Tree;

const std::string kPackage = "install_package_aes256.zip";  // packs the tree install_pkg
const std::string kSigned = "timestamp:1800000100\ttarvion 2";

// The manifest scripts/publish writes for a package.
delta::Manifest manifest_of(const std::string& package_path) {
  return test_env::manifest_of(package_path, "417");
}

class DeltaRunTest : public ::testing::Test {
 protected:
  // The server's package folder: the package, its signature, and the manifest `manifest`
  // (as text) with its signature, unless `manifest` is empty.
  void publish(test_ftp::RealFtpServer& server, const std::string& manifest,
               const std::string& manifest_comment = kSigned) {
    const std::string package = test_env::read_file(test_env::fixture(kPackage));
    server.put_file("tarvion/tarvion.zip", package);
    server.put_file("tarvion/tarvion.zip.minisig", key_.sign(package, kSigned));
    if (manifest.empty()) return;
    server.put_file("tarvion/tarvion.zip.manifest", manifest);
    server.put_file("tarvion/tarvion.zip.manifest.minisig", key_.sign(manifest, manifest_comment));
  }

  // One run of the updater in the current folder, with delta updates on. Returns the
  // transcript.
  std::string run(const test_ftp::RealFtpServer& server) {
    test_env::ScratchDir updater_dir;
    std::string own_path = updater_dir / "u.exe";
    test_env::write_file(own_path, "the updater");
    test_env::install_fake_app(updater_dir / "tarvion.exe");
    run::UpdaterSettings settings = test_env::local_server_settings(server.port());
    settings.archive_password = "417";
    settings.signing_key = key_.public_line();
    settings.delta_updates = true;
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    int status = driver::run_main({own_path, "tarvion.zip"}, settings, [&] {
      return std::expected<std::string, platform::SysError>(own_path);
    });
    EXPECT_EQ(status, 0);
    waits_ = sleeper.waits;
    test_env::wait_for_launch_record();
    return transcript.all();
  }

  // The working folder without what the run and the stand-in application leave beside the
  // installation.
  static Tree installed() {
    Tree tree = test_env::read_tree(".");
    for (const char* name :
         {"launched.txt", "_internal.hidden-mark", "actualizacion.lock", "actualizacion.log"})
      tree.erase(name);
    return tree;
  }

  static Tree release() { return test_env::read_tree(test_env::fixture("install_pkg")); }

  test_env::TestKey key_{7};
  test_env::LaunchEnv launch_env_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(DeltaRunTest, FetchesAndInstallsOnlyTheFilesThatDiffer) {
  VELMORA_REQUIRE_FIXTURES();
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  publish(server, delta::write_manifest(manifest_of(test_env::fixture(kPackage))));

  test_env::ScratchDir work(/*enter=*/true);
  Tree before = release();
  before["docs/readme.txt"] = "edited by the user";  // another size
  std::string same_size = before["tarvion.exe"];
  same_size[100] ^= 1;  // same size, other contents: only the hash tells
  before["tarvion.exe"] = same_size;
  before.erase("_internal/data/config.json");  // deleted by the user
  before["_internal/user.cfg"] = "the user's own";
  test_env::make_tree(".", before);

  std::string all = run(server);
  EXPECT_NE(all.find("🔏 Firma verificada: tarvion 2\n"), std::string::npos) << all;
  EXPECT_NE(all.find("🧩 Actualización parcial: 3 de "), std::string::npos) << all;
  EXPECT_NE(all.find("✅ Actualización parcial descomprimida en directorio temporal\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("✅  Se movieron 3 archivos/directorios al raíz exitosamente\n"),
            std::string::npos)
      << all;
  // Neither the package nor the waits that guard its file.
  EXPECT_EQ(all.find("Tamano del archivo"), std::string::npos) << all;
  EXPECT_EQ(all.find("Archivo ZIP"), std::string::npos) << all;
  EXPECT_TRUE(waits_.empty());

  Tree expected = release();
  expected["_internal/user.cfg"] = "the user's own";
  Tree tree = installed();
  EXPECT_EQ(tree.erase("firma_instalada.minisig"), 1u);
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(test_env::read_file("firma_instalada.minisig"),
            test_env::read_file(server.root() + "/tarvion/tarvion.zip.minisig"));
}

TEST_F(DeltaRunTest, NothingDifferentLeavesTheFilesAsTheyAre) {
  VELMORA_REQUIRE_FIXTURES();
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  publish(server, delta::write_manifest(manifest_of(test_env::fixture(kPackage))));
  test_env::ScratchDir work(/*enter=*/true);
  test_env::make_tree(".", release());

  std::string all = run(server);
  EXPECT_NE(all.find("✅ Los archivos instalados ya coinciden con el paquete\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Iniciando movimiento"), std::string::npos) << all;
  EXPECT_NE(all.find("Verificación final exitosa"), std::string::npos) << all;
  Tree tree = installed();
  EXPECT_EQ(tree.erase("firma_instalada.minisig"), 1u);
  EXPECT_EQ(tree, release());
}

// Each way the road can fail: one line that says why, then the whole package, which
// installs the release as a run without delta updates would.
TEST_F(DeltaRunTest, EveryFailureGivesWayToTheFullDownload) {
  VELMORA_REQUIRE_FIXTURES();
  const delta::Manifest good = manifest_of(test_env::fixture(kPackage));
  auto edited = [&](const std::function<void(delta::Manifest&)>& edit) {
    delta::Manifest m = good;
    edit(m);
    return delta::write_manifest(m);
  };
  auto entry = [](delta::Manifest& m, const std::string& name) -> delta::ManifestEntry& {
    for (auto& e : m.entries)
      if (e.name == name) return e;
    ADD_FAILURE() << name;
    return m.entries.front();
  };
  struct Case {
    const char* what;
    std::string manifest;
    std::string reason;
    std::string manifest_comment = kSigned;
    bool user_changed_most = false;
    bool installed_record = false;  // a record of an installed release signed at 1750000000
  };
  const Case cases[] = {
      // The server's words in the run's Spanish, quoted once, and one full stop after them.
      {"no manifest on the server", "",
       "no se pudo descargar tarvion.zip.manifest: el servidor respondió \"550 No such file or "
       "directory\". Se descarga"},
      {"bytes that differ from the manifest",
       edited([&](delta::Manifest& m) { entry(m, "docs/readme.txt").hash[0] ^= 1; }),
       "el contenido de docs/readme.txt no coincide con el manifiesto"},
      {"a manifest of another package",
       edited([&](delta::Manifest& m) { m.package_hash[0] ^= 1; }),
       "la firma del paquete no corresponde al manifiesto"},
      {"a package larger than its manifest says",
       edited([&](delta::Manifest& m) { m.package_size -= 1; }),
       "el manifiesto del paquete no es válido: "},
      {"a manifest older than the installed release", delta::write_manifest(good),
       "el manifiesto del paquete no es válido: la firma es más antigua que la instalada",
       "timestamp:1700000000\ttarvion 1", false, true},
      {"a file the package lacks",
       edited([&](delta::Manifest& m) {
         m.entries.push_back({delta::EntryKind::File, "extra.txt", 0, {}});
       }),
       "el manifiesto nombra extra.txt, que el paquete no tiene"},
      {"a file the manifest leaves out",
       edited([&](delta::Manifest& m) {
         std::erase_if(m.entries, [](const auto& e) { return e.name == "docs/readme.txt"; });
       }),
       "el paquete tiene archivos que el manifiesto no nombra"},
      {"a size that differs from the package's",
       edited([&](delta::Manifest& m) { entry(m, "docs/readme.txt").size += 1; }),
       "docs/readme.txt no es en el paquete lo que dice el manifiesto"},
      {"most files changed", delta::write_manifest(good),
       "los archivos que cambiaron superan la mitad del paquete", kSigned, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_ftp::RealFtpServer server;
    VELMORA_REQUIRE_REAL_SERVER(server);
    publish(server, c.manifest, c.manifest_comment);
    test_env::ScratchDir work(/*enter=*/true);
    Tree before = c.user_changed_most ? Tree{{"tarvion.exe", "old"}} : release();
    before["docs/readme.txt"] = "edited by the user";
    test_env::make_tree(".", before);
    if (c.installed_record)
      test_env::write_file("firma_instalada.minisig",
                           key_.sign("release 1.5", "timestamp:1750000000\ttarvion 1.5"));

    std::string all = run(server);
    const std::string line = "⚠️ Actualización parcial no posible: " + c.reason;
    size_t at = all.find(line);
    ASSERT_NE(at, std::string::npos) << all;
    EXPECT_NE(all.find(". Se descarga el paquete completo.\n", at), std::string::npos) << all;
    EXPECT_NE(all.find("Tamano del archivo", at), std::string::npos) << all;
    // The signature is shown once, by the check that decides: the full download's.
    size_t shown = all.find("🔏 Firma verificada");
    EXPECT_GT(shown, at) << all;
    EXPECT_EQ(all.find("🔏 Firma verificada", shown + 1), std::string::npos) << all;
    Tree tree = installed();
    EXPECT_EQ(tree.erase("firma_instalada.minisig"), 1u);
    EXPECT_EQ(tree, release());
    EXPECT_FALSE(platform::path_exists("tarvion.zip.parcial"));
  }
}

// Ranges land in the scratch file one after the other, and the reader finds each at its
// place in the package; what is held is never fetched twice.
TEST(PackageRangesTest, HoldsWhatWasFetchedAndKnowsWhatIsMissing) {
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  std::string package;
  for (int i = 0; i < 1000; ++i) package += static_cast<char>('a' + i % 26);
  server.put_file("p.zip", package);
  auto session = retrieval::open_ftp_session(test_env::local_server_settings(server.port()));
  ASSERT_TRUE(session.has_value());

  test_env::ScratchDir dir(/*enter=*/true);
  auto ranges = PackageRanges::create("scratch.bin", "p.zip", package.size());
  ASSERT_TRUE(ranges.has_value());
  uint64_t counted = 0;
  auto count = [&](uint64_t n) { counted += n; };
  ASSERT_TRUE(ranges->fetch(*session, {300, 100}, "o", 64, count).has_value());
  ASSERT_TRUE(ranges->fetch(*session, {100, 50}, "", 64, count).has_value());
  // Overlapping what is held: only the gap between is fetched.
  ASSERT_TRUE(ranges->fetch(*session, {120, 200}, "", 64, count).has_value());
  EXPECT_EQ(counted, 100u + 50 + 150);
  EXPECT_EQ(ranges->missing({0, 2000}),
            (std::vector<zip::ByteRange>{{0, 100}, {400, 600}}));
  EXPECT_EQ(ranges->missing({990, 50}), (std::vector<zip::ByteRange>{{990, 10}}));
  EXPECT_EQ(ranges->missing({1000, 5}), std::vector<zip::ByteRange>{});

  auto source = ranges->source();
  ASSERT_TRUE(source.has_value());
  std::string got(300, '\0');
  std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(got.data()), got.size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = source->read_at(100 + have, buf.subspan(have));
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    have += *n;
  }
  EXPECT_EQ(got, package.substr(100, 300));
  EXPECT_FALSE(source->read_at(50, buf.first(10)).has_value());

  // A range that does not begin as it must is not kept.
  auto wrong = ranges->fetch(*session, {0, 10}, "zz", 64, count);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ftp::RangeFailure::Kind::RestIgnored);
  EXPECT_EQ(ranges->missing({0, 10}), (std::vector<zip::ByteRange>{{0, 10}}));
}

// The installed folder as it really is: an entry of the other kind where the release has a
// file or a folder, or a link (to a copy of the release's files, outside) at a folder the
// release installs. The files under it are fetched, never taken as installed through the
// link, and the move sets the old entry aside as itself: the release is installed whole,
// and the folder a link points to is left as it was.
TEST_F(DeltaRunTest, TheInstalledFolderAsItReallyIs) {
  VELMORA_REQUIRE_FIXTURES();
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  publish(server, delta::write_manifest(manifest_of(test_env::fixture(kPackage))));
  auto without = [](Tree tree, const std::string& prefix) {
    std::erase_if(tree, [&](const auto& item) { return item.first.starts_with(prefix); });
    return tree;
  };
  const struct {
    const char* what;
    Tree installed;
    std::string link;  // a link at this name to a copy of the release's folder, outside
  } cases[] = {
      {"a file where the release has a folder",
       [&] {
         Tree t = without(release(), "docs/");
         t["docs"] = "a file";
         return t;
       }(),
       ""},
      {"a folder where the release has a file",
       [&] {
         Tree t = without(release(), "tarvion.exe");
         t["tarvion.exe/old.txt"] = "a folder";
         return t;
       }(),
       ""},
      {"a linked folder", without(release(), "_internal/data/"), "_internal/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::ScratchDir outside;
    test_env::ScratchDir work(/*enter=*/true);
    test_env::make_tree(".", c.installed);
    Tree outside_before;
    if (!c.link.empty()) {
      test_env::make_tree(outside.path(), release());
      outside_before = test_env::read_tree(outside.path());
      if (!test_env::make_symlink(outside / c.link, c.link, true)) continue;  // Wine makes none
    }

    std::string all = run(server);

    EXPECT_NE(all.find("✅ Actualización parcial descomprimida en directorio temporal\n"),
              std::string::npos)
        << all;
    Tree tree = test_env::read_tree_as_is(".");
    for (const char* name : {"launched.txt", "_internal.hidden-mark", "actualizacion.lock",
                             "actualizacion.log", "firma_instalada.minisig"})
      tree.erase(name);
    EXPECT_EQ(tree, release());
    EXPECT_EQ(test_env::read_tree(outside.path()), outside_before);
  }
}

}  // namespace
}  // namespace delta_road
