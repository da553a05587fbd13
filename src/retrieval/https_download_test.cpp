/*
 * Checks how an HTTPS target and its limits are built from a source and the settings, then runs
 * whole downloads against a local nginx. The download tests enter a scratch folder first, because
 * the package is written under a relative name, and then compare the file, the hash and the
 * reported text.
 */
#include "retrieval/https_download.h"

#include <gtest/gtest.h>


#include "platform/fs.h"
#include "tests/support/https_download_test_case.h"
#include "tests/support/test_env.h"

namespace retrieval {
namespace {

TEST(HttpsFileTarget, EscapesTheNamesAsPathSegments) {
  run::Source source{run::SourceKind::Https, "cdn.example.com", 8443, "/rel/v%201"};
  // The source's path is taken as it stands, so its `%20` does not become `%2520`; only the folder
  // and the name are escaped.
  auto target = https_file_target(source, "tarvion", "tarvion.zip");
  EXPECT_EQ(target.host, "cdn.example.com");
  EXPECT_EQ(target.port, 8443);
  EXPECT_EQ(target.path, "/rel/v%201/tarvion/tarvion.zip");
  // A slash inside a name becomes `%2F`, so `x/../y?#` stays one segment and cannot climb out of
  // the folder.
  EXPECT_EQ(https_file_target({run::SourceKind::Https, "h", 443, ""}, "a b", "x/../y?#").path,
            "/a%20b/x%2F..%2Fy%3F%23");
  // An empty folder adds no segment, and so no double slash.
  EXPECT_EQ(https_file_target({run::SourceKind::Https, "h", 443, ""}, "", "temp").path, "/temp");
}

TEST(HttpsLimits, AreTheFtpRoadsBounds) {
  run::UpdaterSettings settings;
  settings.connect_timeout_secs = 5;
  settings.inactivity_timeout_secs = 60;
  settings.min_transfer_bytes = 1024;
  // This one is in milliseconds, while both timeouts above are in seconds.
  settings.transfer_window_ms = 60000;
  auto limits = https_limits(settings);
  EXPECT_EQ(limits.connect, std::chrono::milliseconds(5000));
  EXPECT_EQ(limits.inactivity, std::chrono::milliseconds(60000));
  EXPECT_EQ(limits.pace_bytes, 1024u);
  EXPECT_EQ(limits.pace_window, std::chrono::milliseconds(60000));
}

// The files here are nginx's own, under the folder a test names.
class HttpsDownload : public test_https::HttpsDownloadTestCase {
 protected:
  run::Source source(const std::string& path) const {
    return run::Source{run::SourceKind::Https, "localhost", nginx_->port(), path};
  }
};

TEST_F(HttpsDownload, ThePackageLandsWholeAndHashed) {
  const std::string content = test_https::seeded_bytes(400000, 1);
  nginx_->put_file("site/tarvion/tarvion.zip", content);
  test_env::ScratchDir work(/*enter=*/true);
  test_env::Transcript transcript;
  signing::FileHasher hasher;
  auto file = download_package_https(source("/site"), ctx_, settings_, &hasher);
  ASSERT_TRUE(file.has_value()) << file.error().text;
  *file = platform::File();
  EXPECT_EQ(test_env::read_file(work / "tarvion.zip"), content);
  signing::FileHasher whole;
  whole.update(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  // The download finishes its hashing thread before it returns, so the digest already covers every
  // byte.
  EXPECT_EQ(hasher.finish(), whole.finish());
  EXPECT_NE(transcript.out().find("Tamano del archivo: 400000 bytes"), std::string::npos);
}

TEST_F(HttpsDownload, AMissingPackageLeavesNoFileAndSaysWhy) {
  test_env::ScratchDir work(/*enter=*/true);
  test_env::Transcript transcript;
  auto file = download_package_https(source("/nowhere"), ctx_, settings_);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().text.find("Error al descargar el archivo: HTTP error 404"),
            std::string::npos)
      << file.error().text;
  // A refusal by the server is not local: another source may still serve the package.
  EXPECT_FALSE(file.error().local);
  EXPECT_FALSE(platform::path_exists(work / "tarvion.zip"));
}

}  // namespace
}  // namespace retrieval
