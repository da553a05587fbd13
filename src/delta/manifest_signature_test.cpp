/*
 * Tests check_manifest from end to end: a manifest is written with write_manifest, signed with a
 * test key and checked against an installed release's comment and a server size. The accepted case
 * comes first, then a table with a refusal of each kind but TooLarge, which has a test of its own
 * because it needs a text over the bound.
 */
#include "delta/manifest_signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/support/test_signer.h"

namespace delta {
namespace {

using test_env::TestKey;

// The package hash is an arbitrary fill, since check_manifest does not compare it.
Manifest sample(uint64_t package_size) {
  Manifest m;
  m.package_size = package_size;
  m.package_hash.fill(0x5A);
  m.entries.push_back({EntryKind::File, "tarvion.exe", 4, {}});
  return m;
}

constexpr uint64_t kPackageSize = 5000;
// The time in here is the one the signatures below are measured against: 1800000100 is newer,
// 1799999999 is older by one second.
const std::string kInstalled = "timestamp:1800000000\ttarvion 2.0";

TEST(ManifestSignature, TakesTheVendorsManifestForTheServersPackage) {
  TestKey key(1);
  const std::string text = write_manifest(sample(kPackageSize));
  const std::string comment = "timestamp:1800000100\ttarvion 2.1";
  // An installed release with a date, none at all, and one without a date: a dated manifest is
  // accepted after each of them.
  for (const std::string& installed : {kInstalled, std::string(), std::string("tarvion 1.0")}) {
    auto checked = check_manifest(key.public_line(), text, key.sign(text, comment), installed,
                                  kPackageSize);
    ASSERT_TRUE(checked.has_value()) << checked.error().reason;
    EXPECT_EQ(checked->manifest.package_size, kPackageSize);
    EXPECT_EQ(checked->manifest.entries.at(0).name, "tarvion.exe");
    EXPECT_EQ(checked->signature.trusted_comment, comment);
  }
  // Signed in the same second as the installed release: taken, as a package would be.
  EXPECT_TRUE(check_manifest(key.public_line(), text, key.sign(text, "timestamp:1800000000"),
                             kInstalled, kPackageSize)
                  .has_value());
}

TEST(ManifestSignature, RefusesEachBadCase) {
  TestKey key(1);
  TestKey other(2);
  const std::string text = write_manifest(sample(kPackageSize));
  const std::string fresh = "timestamp:1800000100\ttarvion 2.1";
  // Signed properly in its case below, so it gets past the signature and fails only on its first
  // line.
  const std::string not_a_manifest = "velmora-manifest 9\n";
  struct Case {
    const char* what;
    std::string manifest;
    std::string minisig;
    uint64_t server_size;
    ManifestRefusal kind;
    std::string reason;
  };
  // Each case departs from an acceptable call in one respect, so the kind tells which check
  // refused it. The server's size is tried one byte above and one below 5000, because a difference
  // either way must be refused.
  const Case cases[] = {
      {"another key", text, other.sign(text, fresh), kPackageSize, ManifestRefusal::BadSignature,
       "la firma es de otra clave"},
      {"changed after signing", text + "folder x\n", key.sign(text, fresh), kPackageSize,
       ManifestRefusal::BadSignature, ""},
      {"no signature", text, "", kPackageSize, ManifestRefusal::BadSignature, ""},
      {"older", text, key.sign(text, "timestamp:1799999999\ttarvion 1.9"), kPackageSize,
       ManifestRefusal::Older, "la firma es más antigua que la instalada (1799999999 < 1800000000)"},
      {"undated", text, key.sign(text, "tarvion 2.1"), kPackageSize, ManifestRefusal::Older,
       "la firma no lleva fecha (timestamp:) y la instalada sí (1800000000)"},
      {"signed but malformed", not_a_manifest, key.sign(not_a_manifest, fresh), kPackageSize,
       ManifestRefusal::Malformed, "línea 1: se esperaba \"velmora-manifest 1\""},
      {"package larger than the manifest says", text, key.sign(text, fresh), kPackageSize + 1,
       ManifestRefusal::OtherPackage,
       "describe un paquete de 5000 bytes y el del servidor tiene 5001"},
      {"package smaller", text, key.sign(text, fresh), kPackageSize - 1,
       ManifestRefusal::OtherPackage, "el del servidor tiene 4999"},
  };
  for (const Case& c : cases) {
    auto checked = check_manifest(key.public_line(), c.manifest, c.minisig, kInstalled,
                                  c.server_size);
    // Has to stop the test here, as error() may not be called on a result that holds a value.
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(checked.error().kind, c.kind) << c.what << ": " << checked.error().reason;
    EXPECT_NE(checked.error().reason.find(c.reason), std::string::npos)
        << c.what << ": " << checked.error().reason;
  }
}

TEST(ManifestSignature, RefusesAnOversizedManifestUnread) {
  TestKey key(1);
  const std::string text = write_manifest(sample(kPackageSize));
  // The padding brings the text to kMaxManifestBytes + 1 bytes, the smallest size refused.
  std::string big = text + std::string(kMaxManifestBytes + 1 - text.size(), '\n');
  // The signature covers the big text, so it is not what refuses it. parse_manifest has the same
  // bound and wording, but its refusal would arrive as Malformed; TooLarge shows that the check
  // ahead of the hashing acted.
  auto checked = check_manifest(key.public_line(), big, key.sign(big, "timestamp:1800000100"),
                                kInstalled, kPackageSize);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, ManifestRefusal::TooLarge);
  EXPECT_EQ(checked.error().reason, "ocupa 16777217 bytes, más que el máximo de 16777216");
}

}  // namespace
}  // namespace delta
