// A minisign key pair made in the test, and .minisig files written the way `minisign -S`
// writes them (prehashed "ED"), so that each case can sign what it needs with the time it
// needs. The signature check itself is tested against the real minisign's files.
#ifndef VELMORA_TESTS_SUPPORT_TEST_SIGNER_H_
#define VELMORA_TESTS_SUPPORT_TEST_SIGNER_H_

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

namespace test_env {

struct TestKey {
  std::array<uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  /// A fresh key pair whose key ID starts with `id_byte`.
  explicit TestKey(uint8_t id_byte);

  /// The public key's base64 line, as the build takes it.
  std::string public_line() const;
  /// A .minisig of `data` with `trusted_comment`.
  std::string sign(const std::string& data, const std::string& trusted_comment) const;
};

}  // namespace test_env

#endif  // VELMORA_TESTS_SUPPORT_TEST_SIGNER_H_
