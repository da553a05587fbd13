/*
 * Prepares what the download tests share: the nginx fixture, a run context with fixed names, and
 * timeouts of two seconds so that a stalled transfer ends soon. The free functions make repeatable
 * package bytes and hash them with the same FileHasher that a signature check uses.
 */
#include "tests/support/https_download_test_case.h"

#include <random>
#include <span>

namespace test_https {

void HttpsDownloadTestCase::SetUp() {
  nginx_ = &HttpsTestServer::shared();
  VELMORA_REQUIRE_HTTPS_SERVER(*nginx_);
  ctx_.app_name = "tarvion";
  ctx_.server_folder = "tarvion";
  ctx_.package_name = "tarvion.zip";
  settings_.connect_timeout_secs = 2;
  settings_.inactivity_timeout_secs = 2;
}

run::Source HttpsDownloadTestCase::source(uint16_t port) const {
  return run::Source{run::SourceKind::Https, "localhost", port, "/site"};
}

std::string seeded_bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 gen(seed);
  // Each draw keeps just its low byte. The standard fixes the mt19937 sequence, so a seed gives
  // the same bytes on every platform.
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

signing::FileHash hash_of(const std::string& bytes) {
  signing::FileHasher hasher;
  hasher.update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return hasher.finish();
}

}  // namespace test_https
