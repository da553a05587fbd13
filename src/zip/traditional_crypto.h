// Traditional PKWARE encryption ("ZipCrypto"): a stream cipher driven by three 32-bit keys
// that the password and then each plain byte stir. Weak, but what many tools still write.
// Internal to src/zip.
#ifndef VELMORA_ZIP_TRADITIONAL_CRYPTO_H_
#define VELMORA_ZIP_TRADITIONAL_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace zip {

class TraditionalDecryptor {
 public:
  /// Every entry's data starts with a 12-byte header, encrypted like the rest.
  static constexpr size_t kHeaderSize = 12;

  explicit TraditionalDecryptor(std::span<const uint8_t> password);

  /// Decrypts `data` in place, continuing from the previous call.
  void decrypt(std::span<uint8_t> data);

 private:
  void update_keys(uint8_t plain);
  uint32_t key0_ = 0x12345678;
  uint32_t key1_ = 0x23456789;
  uint32_t key2_ = 0x34567890;
};

}  // namespace zip

#endif  // VELMORA_ZIP_TRADITIONAL_CRYPTO_H_
