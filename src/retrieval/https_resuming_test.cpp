#include "retrieval/https_resuming.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/fs.h"
#include "retrieval/https_download.h"
#include "tests/support/cutting_https_server.h"
#include "tests/support/https_download_test_case.h"
#include "tests/support/test_env.h"

namespace retrieval {
namespace {

int resuming_count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kResumingLine = "ERR:⚠️  Descarga interrumpida en ";
const std::string kStartOverLine = "descarga de nuevo complet";

class HttpsResuming : public test_https::HttpsDownloadTestCase {
 protected:
  void SetUp() override {
    HttpsDownloadTestCase::SetUp();
    settings_.download_resumes = 3;
  }
};

// A body cut off is asked for again from where it stopped, tied to the first answer; when the
// rest cannot be tied to it, the whole file comes once more from byte 0. Either way the file
// and its hash are the served file's, whole.
TEST_F(HttpsResuming, ACutDownloadGoesOnOrComesWholeOnce) {
  const std::string content = test_https::seeded_bytes(1 << 20, 1);
  const std::string replaced = test_https::seeded_bytes(700000, 2);
  const uint64_t half = content.size() / 2;
  struct Case {
    const char* name;
    test_https::CuttingOptions options;
    int resumes, restarts;
    bool lean;  // the server sends at most 1.05 times the file, by its own count
  };
  const Case cases[] = {
      {"cut at 50 %", {.cut_after = {half}}, 1, 0, true},
      {"cut at 99 %, TLS left unended",
       {.cut_after = {content.size() * 99 / 100}, .cut_how = "drop"}, 1, 0, true},
      {"cut three times", {.cut_after = {200000, 200000, 200000}}, 3, 0, true},
      // What was in flight when the connection was reset is lost, and asked for again.
      {"reset at 50 %", {.cut_after = {half}, .cut_how = "reset"}, 1, 0, false},
      {"stalled past the inactivity limit", {.cut_after = {half}, .cut_how = "stall"}, 1, 0,
       true},
      {"replaced between the cut and the range", {.cut_after = {half}, .then_content = replaced},
       1, 1, false},
      {"ranges ignored", {.cut_after = {half}, .ignore_range = true}, 1, 1, false},
      {"only a weak ETag", {.cut_after = {half}, .weak_etag = true}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_https::CuttingHttpsServer server(*nginx_, content, c.options);
    ASSERT_TRUE(server.running()) << server.why();
    const std::string& served = c.options.then_content.empty() ? content : replaced;
    test_env::ScratchDir work(/*enter=*/true);
    test_env::Transcript transcript;
    signing::FileHasher hasher;
    bool pieced = false;
    auto file = download_package_https(source(server.port()), ctx_, settings_, &hasher, nullptr,
                                       &pieced);
    ASSERT_TRUE(file.has_value()) << file.error().text << "\n" << transcript.all();
    // Only bytes of more than one answer make a package from pieces.
    EXPECT_EQ(pieced, c.resumes > 0 && c.restarts == 0);
    *file = platform::File();
    EXPECT_TRUE(test_env::read_file(work / "tarvion.zip") == served) << "the bytes differ";
    EXPECT_EQ(hasher.finish(), test_https::hash_of(served));
    EXPECT_EQ(resuming_count(transcript.all(), kResumingLine), c.resumes) << transcript.all();
    EXPECT_EQ(resuming_count(transcript.all(), kStartOverLine), c.restarts) << transcript.all();
    if (c.lean) {
      EXPECT_LE(server.sent_bytes(), content.size() * 105 / 100);
    }
    // Each later request is one range, tied to the first answer's validator.
    std::istringstream lines(server.requests());
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
      if (n == 0 || line.find("range=-") != std::string::npos) continue;
      EXPECT_EQ(line.find(','), std::string::npos) << line;
      EXPECT_EQ(line.find("if-range=-"), std::string::npos) << line;
      EXPECT_EQ(line.find("if-range=W/"), std::string::npos) << line;
    }
  }
}

// With resumes used up, or none allowed, the download fails as a plain one does, leaving no
// file behind; the lines say each resume.
TEST_F(HttpsResuming, ABreakPastTheLastResumeFailsTheDownload) {
  const std::string content = test_https::seeded_bytes(600000, 3);
  struct Case {
    int allowed;
    int requests;
  };
  for (const Case c : {Case{3, 4}, Case{0, 1}}) {
    SCOPED_TRACE(c.allowed);
    test_https::CuttingHttpsServer server(*nginx_, content,
                                          {.cut_after = {100000, 100000, 100000, 100000}});
    ASSERT_TRUE(server.running()) << server.why();
    settings_.download_resumes = c.allowed;
    test_env::ScratchDir work(/*enter=*/true);
    test_env::Transcript transcript;
    auto file = download_package_https(source(server.port()), ctx_, settings_);
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().text.find("Error al descargar el archivo: "), std::string::npos)
        << file.error().text;
    EXPECT_FALSE(platform::path_exists(work / "tarvion.zip"));
    EXPECT_EQ(resuming_count(transcript.all(), kResumingLine), c.allowed) << transcript.all();
    EXPECT_EQ(resuming_count(server.requests(), "\n"), c.requests) << server.requests();
  }
}

// A download that does not break is the one request it always was, on a real server.
TEST_F(HttpsResuming, AnUnbrokenDownloadIsOneRequest) {
  const std::string content = test_https::seeded_bytes(500000, 4);
  nginx_->put_file("unbroken/tarvion/tarvion.zip", content);
  test_env::ScratchDir work(/*enter=*/true);
  test_env::Transcript transcript;
  auto file = download_package_https({run::SourceKind::Https, "localhost", nginx_->port(),
                                      "/unbroken"},
                                     ctx_, settings_);
  ASSERT_TRUE(file.has_value()) << file.error().text;
  *file = platform::File();
  EXPECT_TRUE(test_env::read_file(work / "tarvion.zip") == content);
  EXPECT_EQ(transcript.err().find("⚠️"), std::string::npos) << transcript.err();
  EXPECT_EQ(resuming_count(nginx_->access_log(), "/unbroken/tarvion/tarvion.zip 200 500000 range=-"),
            1)
      << nginx_->access_log();
}

}  // namespace
}  // namespace retrieval
