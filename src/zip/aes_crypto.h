// WinZip AES encryption (method 99): a key derived from the password and a per-entry salt
// by PBKDF2-HMAC-SHA1, AES in counter mode with a little-endian counter that starts at 1,
// and HMAC-SHA1 over the encrypted bytes whose first 10 bytes follow the data. Internal to
// src/zip.
#ifndef VELMORA_ZIP_AES_CRYPTO_H_
#define VELMORA_ZIP_AES_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/crypto.h"
#include "zip/archive.h"

namespace zip {

class AesDecryptor {
 public:
  static constexpr size_t kVerifierSize = 2;
  static constexpr size_t kAuthCodeSize = 10;

  /// The salt's size for a strength of 1, 2 or 3 (AES-128, -192, -256); 0 for others.
  static size_t salt_size(uint8_t strength);

  /// Derives the keys; a password that does not give the stored verifier is Invalid
  /// "Wrong password".
  static std::expected<AesDecryptor, Error> create(uint8_t strength,
                                                   std::span<const uint8_t> password,
                                                   std::span<const uint8_t> salt,
                                                   std::span<const uint8_t> verifier);

  /// Decrypts `data` in place, continuing from the previous call, and adds the encrypted
  /// bytes to the authentication code.
  std::expected<void, Error> decrypt(std::span<uint8_t> data);
  /// Adds encrypted bytes to the authentication code without decrypting them.
  std::expected<void, Error> authenticate(std::span<const uint8_t> data);
  /// Whether the code over everything seen matches the stored one.
  std::expected<bool, Error> check(std::span<const uint8_t> stored_code);

 private:
  AesDecryptor(platform::crypto::AesEcbEncryptor aes, platform::crypto::HmacSha1 hmac);
  std::expected<void, Error> refill_keystream();

  platform::crypto::AesEcbEncryptor aes_;
  platform::crypto::HmacSha1 hmac_;
  uint64_t counter_low_ = 1;  // the 128-bit little-endian counter of the next block
  uint64_t counter_high_ = 0;
  std::vector<uint8_t> keystream_;
  size_t keystream_pos_ = 0;
};

}  // namespace zip

#endif  // VELMORA_ZIP_AES_CRYPTO_H_
