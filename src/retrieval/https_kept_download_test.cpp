#include "retrieval/https_kept_download.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "retrieval/https_download.h"
#include "tests/support/cutting_https_server.h"
#include "tests/support/https_download_test_case.h"
#include "tests/support/test_env.h"

namespace retrieval {
namespace {

using platform::https::FileInfo;

TEST(HttpsRelease, NamesTheFileByTheSignatureElseTheStrongestValidator) {
  const std::string signature = "untrusted comment: x\nRWQ\n";
  const FileInfo strong{.status = 200, .total_size = 10, .etag = "\"a1\"",
                        .last_modified = "Tue, 15 Dec 2026 10:00:00 GMT"};
  FileInfo weak = strong;
  weak.etag = "W/\"a1\"";
  FileInfo bare = weak;
  bare.last_modified.clear();
  FileInfo sizeless = strong;
  sizeless.total_size.reset();
  struct Case {
    const char* name;
    FileInfo answer;
    bool keyed;
    std::optional<CutDownloadRecord> record;
  };
  const Case cases[] = {
      {"with a key", strong, true, CutDownloadRecord{10, release_by_signature(signature)}},
      {"a strong ETag", strong, false, CutDownloadRecord{10, release_by_etag("\"a1\"")}},
      // A date cannot tie a range to the file: If-Range with it would take a file written in
      // the same second for the kept one.
      {"a weak ETag and a date", weak, false, std::nullopt},
      {"nothing to name it by", bare, false, std::nullopt},
      {"a weak ETag, with a key", weak, true,
       CutDownloadRecord{10, release_by_signature(signature)}},
      {"no size", sizeless, true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(https_release(c.answer, c.keyed ? &signature : nullptr), c.record) << c.name;
}

class HttpsKeptDownload : public test_https::HttpsDownloadTestCase {
 protected:
  void SetUp() override {
    HttpsDownloadTestCase::SetUp();
    settings_.cut_download_max_age_secs = 3600;
  }
};

// A download cut with no resume left keeps its bytes and their record; the next start asks
// for the rest only when the server still shows the same file by that record, and otherwise
// drops them and takes the file whole.
TEST_F(HttpsKeptDownload, TheNextStartGoesOnOnlyWithTheSameFile) {
  const std::string content = test_https::seeded_bytes(1 << 20, 11);
  const std::string replaced = test_https::seeded_bytes(900000, 12);
  const uint64_t cut = content.size() * 6 / 10;
  const std::string signature = "untrusted comment: tarvion 2\nRWQ...\n";
  const std::string other_signature = "untrusted comment: tarvion 3\nRWQ...\n";
  struct Case {
    const char* name;
    bool weak_etag;
    const std::string* key_signature;  // the build's key: the signature fetched at each start
    const std::string* next_signature;
    bool replaced;  // the server's file at the next start
    const char* line;
    bool resumed;
  };
  const Case cases[] = {
      {"the same file", false, nullptr, nullptr, false, "Se continua la descarga parcial: ",
       true},
      {"the file replaced", false, nullptr, nullptr, true,
       "El archivo cambio en el servidor despues de la interrupcion", false},
      // Nothing kept at the cut: the next start downloads it whole, with no line about it.
      {"only a weak ETag", true, nullptr, nullptr, false, nullptr, false},
      {"the same signature", false, &signature, &signature, false,
       "Se continua la descarga parcial: ", true},
      {"another signature", false, &signature, &other_signature, true,
       "Descarga parcial descartada (es de otra version del paquete)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_env::ScratchDir work(/*enter=*/true);
    const std::string partial = work / "tarvion.zip.parcial-descarga";
    const std::string record = work / "tarvion.zip.parcial-descarga.registro";
    {
      test_https::CuttingHttpsServer server(*nginx_, content,
                                            {.cut_after = {cut}, .weak_etag = c.weak_etag});
      ASSERT_TRUE(server.running()) << server.why();
      settings_.download_resumes = 0;
      test_env::Transcript transcript;
      signing::FileHasher hasher;
      auto file = download_package_https(source(server.port()), ctx_, settings_,
                                         c.key_signature ? &hasher : nullptr, c.key_signature);
      ASSERT_FALSE(file.has_value());
      EXPECT_FALSE(platform::path_exists(work / "tarvion.zip"));
      if (!c.line) {  // nothing kept
        EXPECT_EQ(transcript.out().find("Descarga parcial conservada"), std::string::npos)
            << transcript.all();
        EXPECT_FALSE(platform::path_exists(partial));
        EXPECT_FALSE(platform::path_exists(record));
      } else {
        EXPECT_NE(transcript.out().find("Descarga parcial conservada para el proximo inicio: " +
                                        std::to_string(cut) + " de " +
                                        std::to_string(content.size()) + " bytes\n"),
                  std::string::npos)
            << transcript.all();
        EXPECT_TRUE(test_env::read_file(partial) == content.substr(0, cut));
        auto kept = parse_record(test_env::read_file(record));
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->size, content.size());
        if (c.key_signature) {
          EXPECT_EQ(kept->release, release_by_signature(*c.key_signature));
        } else {
          EXPECT_TRUE(etag_of_release(kept->release).has_value()) << kept->release;
        }
      }
    }

    const std::string& served = c.replaced ? replaced : content;
    test_https::CuttingHttpsServer server(*nginx_, served, {.weak_etag = c.weak_etag});
    ASSERT_TRUE(server.running()) << server.why();
    settings_.download_resumes = 3;
    test_env::Transcript transcript;
    signing::FileHasher hasher;
    bool pieced = false;
    auto file = download_package_https(source(server.port()), ctx_, settings_,
                                       c.next_signature ? &hasher : nullptr, c.next_signature,
                                       &pieced);
    ASSERT_TRUE(file.has_value()) << file.error().text << "\n" << transcript.all();
    *file = platform::File();
    if (c.line) {
      EXPECT_NE(transcript.all().find(c.line), std::string::npos) << transcript.all();
    }
    EXPECT_TRUE(test_env::read_file(work / "tarvion.zip") == served) << "the bytes differ";
    if (c.next_signature) {
      EXPECT_EQ(hasher.finish(), test_https::hash_of(served));
    }
    EXPECT_EQ(pieced, c.resumed);
    EXPECT_FALSE(platform::path_exists(partial));
    EXPECT_FALSE(platform::path_exists(record));
    const std::string requests = server.requests();
    if (c.resumed) {
      // One range for the rest, tied to the kept bytes' ETag (with a key, the signature
      // proves the whole instead), and only the rest sent.
      const std::string asked = "206 range=bytes=" + std::to_string(cut) + "-" +
                                std::to_string(content.size() - 1) + " if-range=" +
                                (c.key_signature ? "-" : "\"");
      EXPECT_EQ(requests.rfind(asked, 0), 0u) << requests;
      EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
      EXPECT_EQ(server.sent_bytes(), content.size() - cut);
    } else if (!c.replaced) {
      EXPECT_EQ(requests.rfind("200 range=- ", 0), 0u) << requests;
      EXPECT_EQ(server.sent_bytes(), content.size());
    }
  }
}

// Resumes used up leave the bytes of the last answer for the next start, as a run killed
// does; with cut downloads not kept, nothing is left.
TEST_F(HttpsKeptDownload, ResumesUsedUpKeepTheBytesOnlyWhenCutDownloadsAreKept) {
  const std::string content = test_https::seeded_bytes(600000, 13);
  for (int64_t max_age : {3600, 0}) {
    SCOPED_TRACE(max_age);
    test_https::CuttingHttpsServer server(*nginx_, content,
                                          {.cut_after = {100000, 100000, 100000}});
    ASSERT_TRUE(server.running()) << server.why();
    settings_.download_resumes = 2;
    settings_.cut_download_max_age_secs = max_age;
    test_env::ScratchDir work(/*enter=*/true);
    test_env::Transcript transcript;
    auto file = download_package_https(source(server.port()), ctx_, settings_);
    ASSERT_FALSE(file.has_value());
    EXPECT_FALSE(platform::path_exists(work / "tarvion.zip"));
    const std::string partial = work / "tarvion.zip.parcial-descarga";
    if (max_age > 0) {
      EXPECT_TRUE(test_env::read_file(partial) == content.substr(0, 300000));
      EXPECT_TRUE(platform::path_exists(partial + ".registro"));
      EXPECT_NE(transcript.out().find("conservada para el proximo inicio: 300000 de 600000"),
                std::string::npos)
          << transcript.all();
    } else {
      EXPECT_FALSE(platform::path_exists(partial));
      EXPECT_FALSE(platform::path_exists(partial + ".registro"));
    }
  }
}

}  // namespace
}  // namespace retrieval
