// The few cryptographic primitives that encrypted ZIP entries need: key derivation
// (PBKDF2-HMAC-SHA1), the AES block cipher in ECB mode (the ZIP reader builds its
// little-endian counter mode on top of it) and HMAC-SHA1 for the authentication code.
//
// The Windows build, the one users run, takes all three whole from the system (CNG). The
// Linux build, for development, tests and benchmarks, takes AES and HMAC whole from
// OpenSSL's libcrypto, but composes PBKDF2's loop of HMACs itself from libcrypto's SHA-1
// block function: libcrypto's own PKCS5_PBKDF2_HMAC took three times as long per key
// (crypto_posix.cpp says why), and keys are most of the time of a package of many small
// AES entries. No cipher or hash is written here; the composition is held to the published
// PBKDF2 test vectors (crypto_test.cpp).
//
// Failures are reported as short English phrases; they only happen when the system's
// crypto provider is missing or refuses a key of a valid size.
#ifndef VELMORA_PLATFORM_CRYPTO_H_
#define VELMORA_PLATFORM_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace platform::crypto {

/// PBKDF2 with HMAC-SHA1: fills all of `out` from the password and salt.
std::expected<void, std::string> pbkdf2_hmac_sha1(std::span<const uint8_t> password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out);

/// AES (128, 192 or 256 by the key's length) encrypting independent 16-byte blocks.
class AesEcbEncryptor {
 public:
  static constexpr size_t kBlockSize = 16;

  /// The key must be 16, 24 or 32 bytes long.
  static std::expected<AesEcbEncryptor, std::string> create(std::span<const uint8_t> key);

  AesEcbEncryptor(AesEcbEncryptor&&) noexcept;
  AesEcbEncryptor& operator=(AesEcbEncryptor&&) noexcept;
  ~AesEcbEncryptor();

  /// Encrypts `blocks` in place; its size is a multiple of 16. Hand in many blocks per call:
  /// each call has a fixed cost in the system's provider.
  std::expected<void, std::string> encrypt_blocks(std::span<uint8_t> blocks);

  struct Impl;

 private:
  explicit AesEcbEncryptor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// HMAC-SHA1 over data handed in piece by piece.
class HmacSha1 {
 public:
  static constexpr size_t kDigestSize = 20;

  static std::expected<HmacSha1, std::string> create(std::span<const uint8_t> key);

  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;
  ~HmacSha1();

  std::expected<void, std::string> update(std::span<const uint8_t> data);
  /// The code over everything handed to update(); the object is used up afterwards.
  std::expected<std::array<uint8_t, kDigestSize>, std::string> finish();

  struct Impl;

 private:
  explicit HmacSha1(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// BLAKE2b with a 64-byte digest and no key (the hash a minisign signature covers), from
/// the system's crypto where it has one faster than libsodium's portable code: the Linux
/// build takes libcrypto's, which hashed twice as fast on the benchmark machine (0.44 s of
/// CPU against 0.85 s for 512 MiB), so that the hash keeps up with a download on a fast
/// network. Windows' CNG has no BLAKE2b: there create() fails and the caller hashes on its
/// own.
class Blake2b512 {
 public:
  static constexpr size_t kDigestSize = 64;

  static std::expected<Blake2b512, std::string> create();

  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  ~Blake2b512();

  std::expected<void, std::string> update(std::span<const uint8_t> data);
  /// The hash of everything handed to update(); the object is used up afterwards.
  std::expected<std::array<uint8_t, kDigestSize>, std::string> finish();

  struct Impl;

 private:
  explicit Blake2b512(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::crypto

#endif  // VELMORA_PLATFORM_CRYPTO_H_
