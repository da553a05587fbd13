// The crypto primitives from OpenSSL's libcrypto.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

#include "platform/crypto.h"

namespace platform::crypto {

std::expected<void, std::string> pbkdf2_hmac_sha1(std::span<const uint8_t> password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out) {
  if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX ||
      iterations == 0 || iterations > INT_MAX) {
    return std::unexpected("Invalid key derivation parameters");
  }
  // OpenSSL wants a non-null pointer even for an empty password.
  static const char kEmpty = 0;
  const char* pass = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
  if (PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             static_cast<int>(out.size()), out.data()) != 1) {
    return std::unexpected("Key derivation failed");
  }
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
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha1::HmacSha1(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

std::expected<HmacSha1, std::string> HmacSha1::create(std::span<const uint8_t> key) {
  auto impl = std::make_unique<Impl>();
  impl->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (impl->mac != nullptr) impl->ctx = EVP_MAC_CTX_new(impl->mac);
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

}  // namespace platform::crypto
