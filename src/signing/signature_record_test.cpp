/*
 * Checks when a vendor signature is accepted and how the stored record of one guards against going
 * back to an older install. The first test drives vendor_signature on its own. The second puts
 * different contents at one path and expects read_signature_record and rollback_against_record to
 * agree on whether they count. The last writes a record twice and reads it back.
 */
#include "signing/signature_record.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fs.h"
#include "tests/support/test_env.h"

namespace signing {
namespace {

using test_env::signing_fixture;
using test_env::signing_key_line;

// The comment check names the first thing that fails: the key, the signature, the comment.
TEST(VendorSignature, TheKeyThenTheSignatureThenTheComment) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string key = signing_key_line("key_a.pub");
  const std::string t2 = signing_fixture("install_t2.minisig");
  std::string edited = t2;
  // One digit changes and the length does not, so the file still parses and fails on its comment
  // alone. The fixture must contain 1800000000: replace throws std::out_of_range when find returns
  // npos.
  edited.replace(edited.find("1800000000"), 10, "1900000000");
  struct Case {
    const char* what;
    std::string key;
    std::string raw;
    std::optional<ErrorKind> refused;
  } cases[] = {
      {"the vendor's", key, t2, std::nullopt},
      {"no key built in", "not a key", t2, ErrorKind::BadPublicKey},
      {"damaged", key, t2.substr(0, t2.size() / 2), ErrorKind::BadSignatureFile},
      {"another key's", key, signing_fixture("install_other_key.minisig"), ErrorKind::OtherKey},
      {"a comment edited after signing", key, edited, ErrorKind::CommentMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto signature = vendor_signature(c.key, c.raw);
    if (c.refused) {
      ASSERT_FALSE(signature.has_value());
      EXPECT_EQ(signature.error().kind, *c.refused);
      EXPECT_FALSE(signature.error().reason.empty());
    } else {
      ASSERT_TRUE(signature.has_value()) << signature.error().reason;
      EXPECT_EQ(signature->raw, t2);
    }
  }
}

// Only a record the vendor signed counts; anything else is no record at all, and so gives
// no reason to refuse.
TEST(SignatureRecord, OnlyTheVendorsSignatureCounts) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  const std::string path = dir / "velmora_pull.minisig";
  const std::string key = signing_key_line("key_a.pub");
  const std::string t2 = signing_fixture("install_t2.minisig");
  auto older = signing::parse_signature(signing_fixture("install_t1.minisig"));
  ASSERT_TRUE(older.has_value());
  // The oversized case begins with the valid t2 and is over the limit by t2's own length, so its
  // size is what must disqualify it.
  struct Case {
    const char* what;
    std::optional<std::string> contents;
    bool counts;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"the vendor's", t2, true},
      {"damaged", t2.substr(0, t2.size() / 2), false},
      {"a comment edited after signing", [&] {
         std::string edited = t2;
         edited.replace(edited.find("1800000000"), 10, "1900000000");
         return edited;
       }(), false},
      {"another key's", signing_fixture("install_other_key.minisig"), false},
      {"too large for a signature", t2 + std::string(signing::kMaxSignatureFileBytes, '\n'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::remove_file(path);
    if (c.contents) test_env::write_file(path, *c.contents);
    auto record = read_signature_record(path, key);
    EXPECT_EQ(record.has_value(), c.counts);
    if (record) {
      EXPECT_EQ(record->raw, t2);
    }
    // A value here is a reason to refuse. The candidate t1 is older than the recorded t2, so it is
    // refused when the record counts and let through when the record is absent, damaged or
    // foreign.
    EXPECT_EQ(rollback_against_record(path, key, *older).has_value(), c.counts);
  }
}

TEST(SignatureRecord, WrittenAsReceived) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  const std::string path = dir / "firma_instalada.minisig";
  const std::string t1 = signing_fixture("install_t1.minisig");
  // The first record is the longer one, so a second write that failed to drop the old contents
  // would leave a tail of dots and break the byte comparison below.
  ASSERT_TRUE(write_signature_record(path, "an earlier record, longer than the signature" +
                                               std::string(600, '.')));
  ASSERT_TRUE(write_signature_record(path, t1));
  EXPECT_EQ(read_record_bytes(path), t1);
  auto newer = signing::parse_signature(signing_fixture("install_t2.minisig"));
  ASSERT_TRUE(newer.has_value());
  EXPECT_FALSE(rollback_against_record(path, signing_key_line("key_a.pub"), *newer));
}

}  // namespace
}  // namespace signing
