/*
 * Decrypts the data of WinZip AES entries and checks their authentication code. create derives the
 * key material in one go and rejects a password whose verifier differs. After that, decrypt takes
 * consecutive pieces, feeding the encrypted bytes to the HMAC and then XORing them with a
 * keystream made in batches. The counter, the keystream position and the HMAC carry on from call
 * to call, so pieces must arrive in entry order, and check comes last because it finishes the
 * HMAC.
 */
#include "zip/aes_crypto.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zip {
namespace {

// Keystream made per call to the cipher: whole input chunks (64 KiB) in one call, since
// each call into the system's provider has a fixed cost (CNG's is large).
constexpr size_t kKeystreamSize = 64 * 1024;
constexpr uint32_t kIterations = 1000;

// data ^= ks, a word at a time: byte by byte the compiler can't tell that the two never
// overlap and keeps to one byte per step.
void xor_into(uint8_t* data, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    // memcpy lets whole words be loaded from addresses that are not 8-byte aligned.
    std::memcpy(&a, data + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(data + i, &a, 8);
  }
  for (; i < n; ++i) data[i] ^= ks[i];
}

std::unexpected<Error> crypto_error(const std::string& what) {
  return std::unexpected(Error{ErrorKind::Io, what});
}

}  // namespace

size_t AesDecryptor::salt_size(uint8_t strength) {
  switch (strength) {
    case 1:
      return 8;
    case 2:
      return 12;
    case 3:
      return 16;
    default:
      return 0;
  }
}

// The position starts at the end of the buffer, so the first decrypt call makes keystream before
// using any.
AesDecryptor::AesDecryptor(platform::crypto::AesEcbEncryptor aes, platform::crypto::HmacSha1 hmac)
    : aes_(std::move(aes)),
      hmac_(std::move(hmac)),
      keystream_(kKeystreamSize),
      keystream_pos_(kKeystreamSize) {}

std::expected<AesDecryptor, Error> AesDecryptor::create(uint8_t strength,
                                                        std::span<const uint8_t> password,
                                                        std::span<const uint8_t> salt,
                                                        std::span<const uint8_t> verifier) {
  size_t key_size = salt_size(strength) * 2;  // 16, 24, 32
  if (key_size == 0 || salt.size() != salt_size(strength) || verifier.size() != kVerifierSize) {
    return std::unexpected(Error{ErrorKind::Unsupported, "Unsupported AES strength"});
  }
  // One derivation gives the cipher key, the authentication key and the verifier.
  std::array<uint8_t, 32 + 32 + kVerifierSize> derived{};
  // For strength 1 this is 2 * 16 + 2 = 34 bytes: cipher key at 0, authentication key at 16,
  // verifier at 32.
  auto material = std::span(derived).first(2 * key_size + kVerifierSize);
  if (auto r = platform::crypto::pbkdf2_hmac_sha1(password, salt, kIterations, material); !r) {
    return crypto_error(r.error());
  }
  if (!std::equal(verifier.begin(), verifier.end(), material.begin() + 2 * key_size)) {
    return std::unexpected(Error{ErrorKind::Invalid, "Wrong password"});
  }
  auto aes = platform::crypto::AesEcbEncryptor::create(material.first(key_size));
  if (!aes) return crypto_error(aes.error());
  auto hmac = platform::crypto::HmacSha1::create(material.subspan(key_size, key_size));
  if (!hmac) return crypto_error(hmac.error());
  return AesDecryptor(std::move(*aes), std::move(*hmac));
}

std::expected<void, Error> AesDecryptor::refill_keystream() {
  constexpr size_t kBlock = platform::crypto::AesEcbEncryptor::kBlockSize;
  static_assert(std::endian::native == std::endian::little,
                "the counter blocks are written as little-endian words");
  uint8_t* block = keystream_.data();
  for (size_t off = 0; off < keystream_.size(); off += kBlock) {
    std::memcpy(block + off, &counter_low_, 8);
    std::memcpy(block + off + 8, &counter_high_, 8);
    // When the low half wraps to 0, the carry goes into the high half, as in one 128-bit number.
    if (++counter_low_ == 0) ++counter_high_;
  }
  if (auto r = aes_.encrypt_blocks(keystream_); !r) return crypto_error(r.error());
  keystream_pos_ = 0;
  return {};
}

std::expected<void, Error> AesDecryptor::decrypt(std::span<uint8_t> data) {
  // The code covers the encrypted bytes, so this must run before the XOR overwrites them in place.
  if (auto r = authenticate(data); !r) return r;
  while (!data.empty()) {
    if (keystream_pos_ == keystream_.size()) {
      if (auto r = refill_keystream(); !r) return r;
    }
    // A first piece of 100000 bytes takes 65536 from one batch and 34464 from the next; the
    // following call continues at position 34464.
    size_t n = std::min(data.size(), keystream_.size() - keystream_pos_);
    xor_into(data.data(), keystream_.data() + keystream_pos_, n);
    keystream_pos_ += n;
    data = data.subspan(n);
  }
  return {};
}

std::expected<void, Error> AesDecryptor::authenticate(std::span<const uint8_t> data) {
  if (auto r = hmac_.update(data); !r) return crypto_error(r.error());
  return {};
}

std::expected<bool, Error> AesDecryptor::check(std::span<const uint8_t> stored_code) {
  auto code = hmac_.finish();
  if (!code) return crypto_error(code.error());
  // The size is compared first, since std::equal reads as many bytes of the computed code as the
  // stored one has.
  return stored_code.size() == kAuthCodeSize &&
         std::equal(stored_code.begin(), stored_code.end(), code->begin());
}

}  // namespace zip
