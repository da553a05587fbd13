// What the tests of a package download from a scripted HTTPS server share: the shared nginx,
// whose certificate the scripted server shows; tarvion's names; short bounds; and bytes that
// stand for a package.
#ifndef VELMORA_TESTS_SUPPORT_HTTPS_DOWNLOAD_TEST_CASE_H_
#define VELMORA_TESTS_SUPPORT_HTTPS_DOWNLOAD_TEST_CASE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/run_context.h"
#include "run/settings.h"
#include "run/sources.h"
#include "signing/minisign.h"
#include "tests/support/https_test_server.h"

namespace test_https {

class HttpsDownloadTestCase : public ::testing::Test {
 protected:
  void SetUp() override;
  /// A source on a scripted server's `port`, its files under /site.
  run::Source source(uint16_t port) const;

  HttpsTestServer* nginx_ = nullptr;
  run::RunContext ctx_;
  run::UpdaterSettings settings_;
};

/// `size` bytes drawn from `seed`: a package that no compression along the way can shorten.
std::string seeded_bytes(size_t size, unsigned seed);
/// The hash a download's hasher gives for `bytes`.
signing::FileHash hash_of(const std::string& bytes);

}  // namespace test_https

#endif  // VELMORA_TESTS_SUPPORT_HTTPS_DOWNLOAD_TEST_CASE_H_
