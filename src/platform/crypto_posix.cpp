// The crypto primitives from OpenSSL's libcrypto.
//
// PBKDF2 is composed here from libcrypto's SHA-1 block function rather than taken whole
// (PKCS5_PBKDF2_HMAC): OpenSSL 3 copies a full HMAC context, with allocations, for every
// one of the 1,000 iterations, which made key derivation the largest cost of extracting a
// package of many small AES entries. The low-level SHA-1 calls are marked deprecated in
// OpenSSL 3 but remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "platform/crypto.h"

namespace platform::crypto {

namespace {

constexpr size_t kSha1Block = 64;
constexpr size_t kSha1Size = 20;

// The SHA-1 state after the first block of an HMAC: the key, padded, XOR the pad byte.
SHA_CTX keyed_state(const std::array<uint8_t, kSha1Block>& key, uint8_t pad) {
  std::array<uint8_t, kSha1Block> block;
  for (size_t i = 0; i < kSha1Block; ++i) block[i] = key[i] ^ pad;
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, block.data(), block.size());
  return ctx;
}

// Five SHA-1 words as a digest: big-endian.
void store_words(std::array<uint32_t, 5> h, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little)
    for (uint32_t& word : h) word = std::byteswap(word);
  std::memcpy(out, h.data(), sizeof(uint32_t) * h.size());
}

// The digest of a state, as SHA-1 writes it.
void store_digest(const SHA_CTX& ctx, uint8_t* out) {
  store_words({ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4}, out);
}

// The block function reads and writes the five chaining words only; the rest of the
// context, a third of a cache line more, need not be copied for every hash.
void restart_from(SHA_CTX& ctx, const SHA_CTX& keyed) {
  ctx.h0 = keyed.h0;
  ctx.h1 = keyed.h1;
  ctx.h2 = keyed.h2;
  ctx.h3 = keyed.h3;
  ctx.h4 = keyed.h4;
}

}  // namespace

std::expected<void, std::string> pbkdf2_hmac_sha1(std::span<const uint8_t> password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out) {
  if (iterations == 0) return std::unexpected("Invalid key derivation parameters");
  // HMAC's key: the password, or its digest when longer than a block, padded with zeros.
  std::array<uint8_t, kSha1Block> key{};
  if (password.size() > kSha1Block) {
    SHA1(password.data(), password.size(), key.data());
  } else if (!password.empty()) {
    std::memcpy(key.data(), password.data(), password.size());
  }
  const SHA_CTX inner = keyed_state(key, 0x36);
  const SHA_CTX outer = keyed_state(key, 0x5C);

  // The output blocks are independent chains of `iterations` hashes each. Each hash waits
  // for the one before it in its chain, so the chains (a ZIP key takes up to four) advance
  // side by side: the processor overlaps the hashes of different chains.
  constexpr size_t kLanes = 4;
  const size_t total_blocks = (out.size() + kSha1Size - 1) / kSha1Size;
  for (size_t first = 0; first < total_blocks; first += kLanes) {
    const size_t lanes = std::min(kLanes, total_blocks - first);
    std::array<std::array<uint8_t, kSha1Block>, kLanes> blocks{};
    std::array<std::array<uint8_t, kSha1Size>, kLanes> u{};
    std::array<std::array<uint8_t, kSha1Size>, kLanes> t{};
    // Each block holds the chain's latest digest, already padded; the XOR of a chain's
    // later digests is kept in words and written out big-endian at the end.
    std::array<SHA_CTX, kLanes> ctx;
    std::array<std::array<uint32_t, 5>, kLanes> sum{};
    for (size_t lane = 0; lane < lanes; ++lane) {
      const auto index = static_cast<uint32_t>(first + lane + 1);
      const uint8_t be_index[4] = {
          static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
          static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
      ctx[lane] = inner;
      SHA1_Update(&ctx[lane], salt.data(), salt.size());
      SHA1_Update(&ctx[lane], be_index, sizeof(be_index));
      SHA1_Final(u[lane].data(), &ctx[lane]);
      ctx[lane] = outer;
      SHA1_Update(&ctx[lane], u[lane].data(), kSha1Size);
      SHA1_Final(u[lane].data(), &ctx[lane]);
      t[lane] = u[lane];
      std::memcpy(blocks[lane].data(), u[lane].data(), kSha1Size);
      // From the second iteration on, each hash input is one 20-byte digest after the keyed
      // block: a single block already padded for a message of 64 + 20 bytes (672 bits).
      blocks[lane][kSha1Size] = 0x80;
      blocks[lane][62] = 0x02;
      blocks[lane][63] = 0xA0;
    }
    for (uint32_t j = 1; j < iterations; ++j) {
      for (size_t lane = 0; lane < lanes; ++lane) {
        restart_from(ctx[lane], inner);
        SHA1_Transform(&ctx[lane], blocks[lane].data());
      }
      for (size_t lane = 0; lane < lanes; ++lane) {
        store_digest(ctx[lane], blocks[lane].data());
        restart_from(ctx[lane], outer);
        SHA1_Transform(&ctx[lane], blocks[lane].data());
      }
      for (size_t lane = 0; lane < lanes; ++lane) {
        store_digest(ctx[lane], blocks[lane].data());
        sum[lane][0] ^= ctx[lane].h0;
        sum[lane][1] ^= ctx[lane].h1;
        sum[lane][2] ^= ctx[lane].h2;
        sum[lane][3] ^= ctx[lane].h3;
        sum[lane][4] ^= ctx[lane].h4;
      }
    }
    for (size_t lane = 0; lane < lanes; ++lane) {
      std::array<uint8_t, kSha1Size> later;
      store_words(sum[lane], later.data());
      for (size_t k = 0; k < kSha1Size; ++k) t[lane][k] ^= later[k];
      size_t n = std::min(out.size(), kSha1Size);
      std::memcpy(out.data(), t[lane].data(), n);
      out = out.subspan(n);
    }
  }
  OPENSSL_cleanse(key.data(), key.size());
  return {};
}

// ---- AES-ECB ------------------------------------------------------------------------------

struct AesEcbEncryptor::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

AesEcbEncryptor::AesEcbEncryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesEcbEncryptor::AesEcbEncryptor(AesEcbEncryptor&&) noexcept = default;
AesEcbEncryptor& AesEcbEncryptor::operator=(AesEcbEncryptor&&) noexcept = default;
AesEcbEncryptor::~AesEcbEncryptor() = default;

std::expected<AesEcbEncryptor, std::string> AesEcbEncryptor::create(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_ecb();
      break;
    case 24:
      cipher = EVP_aes_192_ecb();
      break;
    case 32:
      cipher = EVP_aes_256_ecb();
      break;
    default:
      return std::unexpected("Invalid AES key size");
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->ctx == nullptr ||
      EVP_EncryptInit_ex(impl->ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(impl->ctx, 0) != 1) {
    return std::unexpected("AES key setup failed");
  }
  return AesEcbEncryptor(std::move(impl));
}

std::expected<void, std::string> AesEcbEncryptor::encrypt_blocks(std::span<uint8_t> blocks) {
  if (blocks.size() % kBlockSize != 0 || blocks.size() > INT_MAX) {
    return std::unexpected("AES input is not whole blocks");
  }
  if (blocks.empty()) return {};
  int written = 0;
  if (EVP_EncryptUpdate(impl_->ctx, blocks.data(), &written, blocks.data(),
                        static_cast<int>(blocks.size())) != 1 ||
      static_cast<size_t>(written) != blocks.size()) {
    return std::unexpected("AES encryption failed");
  }
  return {};
}

// ---- HMAC-SHA1 ----------------------------------------------------------------------------

struct HmacSha1::Impl {
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() { EVP_MAC_CTX_free(ctx); }
};

HmacSha1::HmacSha1(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

std::expected<HmacSha1, std::string> HmacSha1::create(std::span<const uint8_t> key) {
  // Looking the algorithm up takes a lock and a search: once per process is enough.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto impl = std::make_unique<Impl>();
  if (hmac != nullptr) impl->ctx = EVP_MAC_CTX_new(hmac);
  if (impl->ctx == nullptr) return std::unexpected("HMAC is not available");
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const uint8_t kEmpty = 0;
  if (EVP_MAC_init(impl->ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
    return std::unexpected("HMAC key setup failed");
  }
  return HmacSha1(std::move(impl));
}

std::expected<void, std::string> HmacSha1::update(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (EVP_MAC_update(impl_->ctx, data.data(), data.size()) != 1) {
    return std::unexpected("HMAC update failed");
  }
  return {};
}

std::expected<std::array<uint8_t, HmacSha1::kDigestSize>, std::string> HmacSha1::finish() {
  std::array<uint8_t, kDigestSize> code{};
  size_t length = 0;
  if (EVP_MAC_final(impl_->ctx, code.data(), &length, code.size()) != 1 || length != code.size()) {
    return std::unexpected("HMAC failed");
  }
  return code;
}

// ---- BLAKE2b-512 --------------------------------------------------------------------------

struct Blake2b512::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Blake2b512::Blake2b512(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

std::expected<Blake2b512, std::string> Blake2b512::create() {
  // Looking the algorithm up takes a lock and a search: once per process is enough.
  static EVP_MD* const blake2b = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  auto impl = std::make_unique<Impl>();
  if (blake2b != nullptr) impl->ctx = EVP_MD_CTX_new();
  if (impl->ctx == nullptr || EVP_DigestInit_ex(impl->ctx, blake2b, nullptr) != 1)
    return std::unexpected("BLAKE2b-512 is not available");
  return Blake2b512(std::move(impl));
}

std::expected<void, std::string> Blake2b512::update(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1)
    return std::unexpected("BLAKE2b-512 update failed");
  return {};
}

std::expected<std::array<uint8_t, Blake2b512::kDigestSize>, std::string> Blake2b512::finish() {
  std::array<uint8_t, kDigestSize> hash{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, hash.data(), &length) != 1 || length != hash.size())
    return std::unexpected("BLAKE2b-512 failed");
  return hash;
}

}  // namespace platform::crypto
