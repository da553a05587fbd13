// The delta road over HTTPS against a real nginx with a test CA (tests/support/https_server.py),
// called as the driver calls it once it has the package's signature. nginx's log shows every
// request the road made: its Range, If-Range and Accept-Encoding, the answer's status, and
// the bytes nginx sent.
#include "delta_road/delta_update_https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delta/manifest.h"
#include "platform/fs.h"
#include "tests/support/https_test_server.h"
#include "tests/support/package_manifest.h"
#include "tests/support/test_env.h"
#include "tests/support/test_signer.h"
#include "tests/support/tree.h"

namespace delta_road {
namespace {

using test_env::Tree;

const std::string kHttpsPackage = "install_package_aes256.zip";  // packs the tree install_pkg
const std::string kHttpsSigned = "timestamp:1800000100\ttarvion 2";
const std::string kWholeFileAnswer =
    "lectura parcial del paquete: el servidor envió el archivo entero (estado 200) en lugar del "
    "tramo pedido";

// One line of nginx's log.
struct Logged {
  std::string status;
  uint64_t body_bytes = 0;
  std::string range, if_range, encoding;  // as the request sent them; "-" for none
};

class DeltaHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &test_https::HttpsTestServer::shared();
    VELMORA_REQUIRE_HTTPS_SERVER(*server_);
    settings_.archive_password = "417";
    settings_.signing_key = key_.public_line();
    settings_.connect_timeout_secs = 2;
    settings_.inactivity_timeout_secs = 2;
    ctx_.app_name = "tarvion";
    ctx_.server_folder = "tarvion";
    ctx_.package_name = "tarvion.zip";
  }

  // The package in `folder` (the source's path) with `manifest` and its signature, unless
  // that is empty. Returns the package's signature, as the driver would have received it.
  std::string publish(const std::string& folder, const std::string& manifest) {
    const std::string package = test_env::read_file(test_env::fixture(kHttpsPackage));
    server_->put_file(folder + "/tarvion/tarvion.zip", package);
    if (!manifest.empty()) {
      server_->put_file(folder + "/tarvion/tarvion.zip.manifest", manifest);
      server_->put_file(folder + "/tarvion/tarvion.zip.manifest.minisig",
                        key_.sign(manifest, kHttpsSigned));
    }
    return key_.sign(package, kHttpsSigned);
  }

  run::Source source(const std::string& path) const {
    return run::Source{run::SourceKind::Https, "localhost", server_->port(), path};
  }

  // The requests for `uri` in nginx's log, once there are at least `count` (nginx writes a
  // line once its answer is sent, which may be after the client has it).
  std::vector<Logged> requests_for(const std::string& uri, size_t count) const {
    std::vector<Logged> found;
    for (int look = 0; look < 200; ++look) {
      found.clear();
      std::istringstream log(server_->access_log());
      for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string at, range, if_range, encoding;
        Logged logged;
        fields >> at >> logged.status >> logged.body_bytes >> range >> if_range >> encoding;
        if (at != uri) continue;
        logged.range = range.substr(range.find('=') + 1);
        logged.if_range = if_range.substr(if_range.find('=') + 1);
        logged.encoding = encoding.substr(encoding.find('=') + 1);
        found.push_back(logged);
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  static Tree release() { return test_env::read_tree(test_env::fixture("install_pkg")); }

  // The installed files: the release, with what the user changed. Two of the files lie in
  // the package's last 64 KiB, which the road reads with its directory; the other lies
  // before them and takes a range of its own.
  static Tree installed_with_changes() {
    Tree tree = release();
    tree["docs/readme.txt"] = "edited by the user";  // another size
    std::string same_size = tree["_internal/base_library.bin"];
    same_size[100] ^= 1;  // same size, other contents: only the hash tells
    tree["_internal/base_library.bin"] = same_size;
    tree.erase("_internal/data/config.json");  // deleted by the user
    return tree;
  }

  test_https::HttpsTestServer* server_ = nullptr;
  test_env::TestKey key_{7};
  run::RunContext ctx_;
  run::UpdaterSettings settings_;
};

TEST_F(DeltaHttpsTest, StagesOnlyTheEntriesThatDiffer) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string signature = publish(
      "changed", delta::write_manifest(test_env::manifest_of(test_env::fixture(kHttpsPackage), "417")));
  test_env::ScratchDir work(/*enter=*/true);
  test_env::make_tree(".", installed_with_changes());
  test_env::Transcript transcript;

  auto staged = update_by_delta_https(source("/changed"), ctx_, settings_, signature);

  ASSERT_TRUE(staged.has_value()) << transcript.all();
  EXPECT_FALSE(staged->nothing_to_move);
  EXPECT_EQ(staged->signature, signature);
  const std::string out = transcript.out();
  EXPECT_NE(out.find("🧩 Actualización parcial: 3 de "), std::string::npos) << out;
  EXPECT_NE(out.find("🔏 Firma verificada: tarvion 2\n"), std::string::npos) << out;
  Tree expected;
  for (const char* name :
       {"docs/readme.txt", "_internal/base_library.bin", "_internal/data/config.json"})
    expected[name] = release()[name];
  Tree staging = test_env::read_tree(settings_.staging_folder_name);
  std::erase_if(staging, [](const auto& item) { return item.first.ends_with("/"); });
  EXPECT_EQ(staging, expected);
  EXPECT_FALSE(platform::path_exists("tarvion.zip.parcial"));

  // The first byte (the size and the validator), the end records with the directory, then
  // the record before them: each one range, as it is, tied to the first answer's ETag.
  const uint64_t package_size = test_env::read_file(test_env::fixture(kHttpsPackage)).size();
  auto asked = requests_for("/changed/tarvion/tarvion.zip", 3);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].range, "bytes=0-0");
  EXPECT_TRUE(asked[1].range.ends_with("-" + std::to_string(package_size - 1))) << asked[1].range;
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i].status, "206");
    EXPECT_TRUE(asked[i].range.starts_with("bytes=")) << asked[i].range;
    EXPECT_EQ(asked[i].range.find(','), std::string::npos) << asked[i].range;
    EXPECT_EQ(asked[i].encoding, "identity");
    EXPECT_EQ(asked[i].if_range != "-", i > 0) << asked[i].if_range;
  }
}

// Each fault of the server's: one line that says why, and nothing staged, fetched or changed.
TEST_F(DeltaHttpsTest, EveryFaultGivesWay) {
  VELMORA_REQUIRE_FIXTURES();
  const delta::Manifest good = test_env::manifest_of(test_env::fixture(kHttpsPackage), "417");
  delta::Manifest other = good;
  other.package_hash[0] ^= 1;
  struct Case {
    const char* what;
    std::string folder;
    std::string manifest;
    bool replaced_between_ranges;
    std::string reason;
  };
  const Case cases[] = {
      {"the package replaced between two ranges", "replaced", delta::write_manifest(good), true,
       kWholeFileAnswer},
      {"no manifest", "nomanifest", "", false,
       "no se pudo descargar tarvion.zip.manifest: el servidor respondió con el estado HTTP 404. "
       "Se descarga"},
      {"a manifest of another package", "otherhash", delta::write_manifest(other), false,
       "la firma del paquete no corresponde al manifiesto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string signature = publish(c.folder, c.manifest);
    PackageServer server = https_package_server(source("/" + c.folder), ctx_, settings_);
    if (c.replaced_between_ranges) {
      // The next release lands once the road has the first answer's validator.
      server.fetch_part = [this, c, fetch = server.fetch_part, replaced = false](
                              zip::ByteRange range, std::string_view start,
                              const PackageRanges::Sink& sink) mutable {
        if (!replaced)
          server_->put_file(c.folder + "/tarvion/tarvion.zip",
                            test_env::read_file(test_env::fixture(kHttpsPackage)) + "release 3");
        replaced = true;
        return fetch(range, start, sink);
      };
    }
    test_env::ScratchDir work(/*enter=*/true);
    test_env::make_tree(".", installed_with_changes());
    test_env::Transcript transcript;

    auto staged = update_by_delta(server, ctx_, settings_, signature);

    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), GiveWay::OnThisSession);
    EXPECT_NE(transcript.out().find("⚠️ Actualización parcial no posible: " + c.reason),
              std::string::npos)
        << transcript.out();
    EXPECT_EQ(transcript.out().find("🔏 Firma verificada"), std::string::npos);
    EXPECT_EQ(test_env::read_tree("."), installed_with_changes());
    if (c.replaced_between_ranges) {
      auto asked = requests_for("/" + c.folder + "/tarvion/tarvion.zip", 2);
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_NE(asked[1].if_range, "-");
      EXPECT_EQ(asked[1].status, "200");
    }
  }
}

// A CDN that answers a range with the whole file: the road gives way at its first answer and
// does not read the body (nginx sent only what the connection took before it was closed).
TEST_F(DeltaHttpsTest, AServerThatAnswersRangesWithTheWholeFileIsNotRead) {
  const uint64_t size = 64u << 20;
  server_->put_file("cdn/tarvion/tarvion.zip", std::string(size, 'P'));
  test_env::ScratchDir work(/*enter=*/true);
  test_env::Transcript transcript;

  auto staged = update_by_delta_https(source("/norange/cdn"), ctx_, settings_,
                                      key_.sign("the package", kHttpsSigned));

  ASSERT_FALSE(staged.has_value());
  EXPECT_NE(transcript.out().find("⚠️ Actualización parcial no posible: " + kWholeFileAnswer),
            std::string::npos)
      << transcript.out();
  auto asked = requests_for("/norange/cdn/tarvion/tarvion.zip", 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].status, "200");
  EXPECT_LT(asked[0].body_bytes, size / 2);
  EXPECT_EQ(test_env::read_tree("."), Tree{});
}

}  // namespace
}  // namespace delta_road
