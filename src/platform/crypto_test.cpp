#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::crypto {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Published test vectors for PBKDF2-HMAC-SHA1.
struct Pbkdf2Case {
  std::string password, salt;
  uint32_t iterations;
  std::string expected_hex;
};

TEST(CryptoPbkdf2, MatchesPublishedVectors) {
  const Pbkdf2Case cases[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      // Made with Python's hashlib: a password longer than a SHA-1 block (hashed first),
      // one of exactly a block, an empty salt, and the 66 bytes AES-256 entries derive.
      {std::string(100, 'x'), "salt", 3, "bf94cb1b26465c7332844a102eaf01faba310edb"},
      {std::string(64, 'x'), "", 5,
       "6e7456e822318c6c8a7f0aeed9477c32225fa2408c25f34ee87f366f341d1abdc3fbb7d14e1bc4b43ae24a3a"
       "a89fa48ea3c66100620badf3551ec9830e55289293b8"},
      // Six output blocks: the blocks are hashed side by side four at a time, so the
      // fifth and sixth (the last one cut short) come from a second round.
      {"password", "salt", 3,
       "6b4e26125c25cf21ae35ead955f479ea2e71f6ff9e400029f04810eece31355533bb2ed348e604da707cc456"
       "2f85fe120c5c3f28ae007805d5e5fa11c0aa19fbfd399d4346298c4d98ad3f7af428400a1c420c887a81f168"
       "d3ae12d89112f6e7f205b7f3c8a327fc5b033ca15fbe"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.expected_hex.size() / 2);
    auto pw = bytes(c.password), salt = bytes(c.salt);
    ASSERT_TRUE(pbkdf2_hmac_sha1(pw, salt, c.iterations, out).has_value());
    EXPECT_EQ(out, hex(c.expected_hex)) << c.password << " / " << c.iterations;
  }
}

// The FIPS-197 example blocks for each key size.
TEST(CryptoAesEcb, EncryptsPublishedBlocksForEachKeySize) {
  const struct {
    size_t key_size;
    std::string expected_hex;
  } cases[] = {
      {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    auto aes = AesEcbEncryptor::create(counting(c.key_size));
    ASSERT_TRUE(aes.has_value()) << c.key_size;
    // Several blocks in one call are each encrypted on their own (no chaining).
    auto block = hex("00112233445566778899aabbccddeeff");
    std::vector<uint8_t> data;
    for (int i = 0; i < 3; ++i) data.insert(data.end(), block.begin(), block.end());
    ASSERT_TRUE(aes->encrypt_blocks(data).has_value());
    auto expected = hex(c.expected_hex);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(data.begin() + 16 * i, data.begin() + 16 * (i + 1)), expected)
          << c.key_size << " block " << i;
    }
  }
}

TEST(CryptoAesEcb, RejectsKeysOfOtherSizes) {
  EXPECT_FALSE(AesEcbEncryptor::create(counting(15)).has_value());
  EXPECT_FALSE(AesEcbEncryptor::create(counting(20)).has_value());
  auto aes = AesEcbEncryptor::create(counting(16));
  ASSERT_TRUE(aes.has_value());
  std::vector<uint8_t> partial(20);
  EXPECT_FALSE(aes->encrypt_blocks(partial).has_value());
}

// Published HMAC-SHA1 vectors; the message is handed in split at every position in turn
// to show that pieces add up to the whole.
TEST(CryptoHmacSha1, MatchesPublishedVectorsInPieces) {
  const struct {
    std::vector<uint8_t> key;
    std::string message, expected_hex;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    auto msg = bytes(c.message);
    for (size_t split = 0; split <= msg.size(); ++split) {
      auto mac = HmacSha1::create(c.key);
      ASSERT_TRUE(mac.has_value());
      ASSERT_TRUE(mac->update(std::span(msg).first(split)).has_value());
      ASSERT_TRUE(mac->update(std::span(msg).subspan(split)).has_value());
      auto code = mac->finish();
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(std::vector<uint8_t>(code->begin(), code->end()), hex(c.expected_hex))
          << c.message << " split at " << split;
    }
  }
}

// RFC 7693's BLAKE2b-512 of "abc", in two pieces. Only the Linux build has a system
// BLAKE2b; the Windows build says it has none, and its callers hash with libsodium.
TEST(CryptoBlake2b512, MatchesThePublishedVectorWhereThereIsOne) {
  auto hash = Blake2b512::create();
#ifdef _WIN32
  EXPECT_FALSE(hash.has_value());
#else
  ASSERT_TRUE(hash.has_value()) << hash.error();
  ASSERT_TRUE(hash->update(bytes("a")).has_value());
  ASSERT_TRUE(hash->update(bytes("bc")).has_value());
  auto digest = hash->finish();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(std::vector<uint8_t>(digest->begin(), digest->end()),
            hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
#endif
}

}  // namespace
}  // namespace platform::crypto
