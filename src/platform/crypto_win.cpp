// The crypto primitives from Windows CNG (bcrypt).
#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.h"

namespace platform::crypto {
namespace {

// NTSTATUS keeps its severity in the top bits, so warnings and errors are negative, while success
// and informational codes pass.
bool ok(NTSTATUS status) {
  return status >= 0;
}

// The algorithm providers, opened once: opening one is far dearer than using it, and the
// handles may be shared by any number of keys and hashes.
struct Providers {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_ALG_HANDLE hmac_sha1 = nullptr;
  // The two providers are opened independently, and a null handle marks one as unavailable. A
  // missing AES therefore leaves HMAC and key derivation working, and the users of each handle
  // test it for null.
  Providers() {
    if (ok(BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      // The mode is set on the provider, so the keys generated from it later start out in ECB. The
      // size passed is in bytes and includes the terminating null: 16 wide characters of 2 bytes
      // make 32.
      auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB));
      if (!ok(BCryptSetProperty(aes, BCRYPT_CHAINING_MODE, mode, sizeof(BCRYPT_CHAIN_MODE_ECB),
                                0))) {
        // Without ECB the provider would stay in its default mode, CBC, and chain the blocks
        // together, so it is given up rather than used.
        BCryptCloseAlgorithmProvider(aes, 0);
        aes = nullptr;
      }
    } else {
      aes = nullptr;
    }
    // The HMAC flag makes the provider compute a keyed hash; without it the same algorithm would
    // be plain SHA-1, and the key could not be given to BCryptCreateHash.
    if (!ok(BCryptOpenAlgorithmProvider(&hmac_sha1, BCRYPT_SHA1_ALGORITHM, nullptr,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      hmac_sha1 = nullptr;
    }
  }
  // Left open until the process ends, like the system's own pseudo-handles.
};

const Providers& providers() {
  // Built on the first call, and only once even if several threads arrive together. A provider
  // that failed to open stays null for the rest of the process; it is not tried again.
  static const Providers instance;
  return instance;
}

}  // namespace

std::expected<void, std::string> pbkdf2_hmac_sha1(std::span<const uint8_t> password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out) {
  // ULONG is 32 bits on Windows while size_t is 64 bits in a 64-bit build, so the sizes are
  // checked before the casts below could cut them short.
  if (password.size() > ULONG_MAX || salt.size() > ULONG_MAX || out.size() > ULONG_MAX ||
      iterations == 0) {
    return std::unexpected("Invalid key derivation parameters");
  }
  BCRYPT_ALG_HANDLE prf = providers().hmac_sha1;
  if (prf == nullptr) return std::unexpected("HMAC-SHA1 is not available");
  // An empty span may have a null data(), so a valid address is passed along with the length 0.
  static UCHAR empty = 0;
  NTSTATUS status = BCryptDeriveKeyPBKDF2(
      prf, password.empty() ? &empty : const_cast<PUCHAR>(password.data()),
      static_cast<ULONG>(password.size()), salt.empty() ? &empty : const_cast<PUCHAR>(salt.data()),
      static_cast<ULONG>(salt.size()), iterations, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!ok(status)) return std::unexpected("Key derivation failed");
  return {};
}

// ---- AES-ECB ------------------------------------------------------------------------------

struct AesEcbEncryptor::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;
  // Runs when the owning unique_ptr lets go, including when create() returns early; the null test
  // covers an Impl whose key was never made.
  ~Impl() {
    if (key != nullptr) BCryptDestroyKey(key);
  }
};

AesEcbEncryptor::AesEcbEncryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, after Impl is complete, because unique_ptr
// needs the full type to delete it. A moved-from object holds a null impl_, so encrypt_blocks()
// must not be called on it.
AesEcbEncryptor::AesEcbEncryptor(AesEcbEncryptor&&) noexcept = default;
AesEcbEncryptor& AesEcbEncryptor::operator=(AesEcbEncryptor&&) noexcept = default;
AesEcbEncryptor::~AesEcbEncryptor() = default;

std::expected<AesEcbEncryptor, std::string> AesEcbEncryptor::create(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return std::unexpected("Invalid AES key size");
  }
  BCRYPT_ALG_HANDLE aes = providers().aes;
  if (aes == nullptr) return std::unexpected("AES is not available");
  auto impl = std::make_unique<Impl>();
  // The key object's memory is left to CNG (null buffer), as Windows 7 and later allow.
  if (!ok(BCryptGenerateSymmetricKey(aes, &impl->key, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                     static_cast<ULONG>(key.size()), 0))) {
    // Keeps the destructor from destroying a handle that key setup did not deliver.
    impl->key = nullptr;
    return std::unexpected("AES key setup failed");
  }
  return AesEcbEncryptor(std::move(impl));
}

std::expected<void, std::string> AesEcbEncryptor::encrypt_blocks(std::span<uint8_t> blocks) {
  // For example, 20 bytes leave a remainder of 4 and are refused, whereas 48 bytes are three
  // blocks and go through in one call.
  if (blocks.size() % kBlockSize != 0 || blocks.size() > ULONG_MAX) {
    return std::unexpected("AES input is not whole blocks");
  }
  if (blocks.empty()) return {};
  ULONG written = 0;
  // Input and output are the same buffer, which works because ECB without padding gives exactly as
  // many bytes as it takes. The flags of 0 mean no padding, and the null IV fits a mode that has
  // none.
  if (!ok(BCryptEncrypt(impl_->key, blocks.data(), static_cast<ULONG>(blocks.size()), nullptr,
                        nullptr, 0, blocks.data(), static_cast<ULONG>(blocks.size()), &written,
                        0)) ||
      written != blocks.size()) {
    return std::unexpected("AES encryption failed");
  }
  return {};
}

// ---- HMAC-SHA1 ----------------------------------------------------------------------------

struct HmacSha1::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

HmacSha1::HmacSha1(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

std::expected<HmacSha1, std::string> HmacSha1::create(std::span<const uint8_t> key) {
  if (key.size() > ULONG_MAX) return std::unexpected("HMAC key too long");
  BCRYPT_ALG_HANDLE alg = providers().hmac_sha1;
  if (alg == nullptr) return std::unexpected("HMAC-SHA1 is not available");
  auto impl = std::make_unique<Impl>();
  static UCHAR empty = 0;
  // The null buffer leaves the hash object's memory to CNG. The flags of 0 make the hash good for
  // one message only, so a new code needs a new object from create().
  if (!ok(BCryptCreateHash(alg, &impl->hash, nullptr, 0,
                           key.empty() ? &empty : const_cast<PUCHAR>(key.data()),
                           static_cast<ULONG>(key.size()), 0))) {
    impl->hash = nullptr;
    return std::unexpected("HMAC key setup failed");
  }
  return HmacSha1(std::move(impl));
}

std::expected<void, std::string> HmacSha1::update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // BCryptHashData takes a 32-bit length, so longer data goes in as several pieces; the code is
    // the same as for one piece. Empty data skips the loop and succeeds.
    size_t n = std::min<size_t>(data.size(), ULONG_MAX);
    if (!ok(BCryptHashData(impl_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n),
                           0))) {
      return std::unexpected("HMAC update failed");
    }
    data = data.subspan(n);
  }
  return {};
}

std::expected<std::array<uint8_t, HmacSha1::kDigestSize>, std::string> HmacSha1::finish() {
  std::array<uint8_t, kDigestSize> code{};
  // CNG wants the buffer length to equal the digest length exactly, 20 bytes for SHA-1. This call
  // ends the hash, so neither update() nor finish() can follow it.
  if (!ok(BCryptFinishHash(impl_->hash, code.data(), static_cast<ULONG>(code.size()), 0))) {
    return std::unexpected("HMAC failed");
  }
  return code;
}

// ---- BLAKE2b-512: not in CNG ---------------------------------------------------------------

struct Blake2b512::Impl {};

Blake2b512::Blake2b512(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

// The constructor that takes an Impl is private and this is its only would-be caller, so no usable
// object comes into being here; update() and finish() merely complete the interface with the same
// error.
std::expected<Blake2b512, std::string> Blake2b512::create() {
  return std::unexpected("BLAKE2b-512 is not available");
}

std::expected<void, std::string> Blake2b512::update(std::span<const uint8_t>) {
  return std::unexpected("BLAKE2b-512 is not available");
}

std::expected<std::array<uint8_t, Blake2b512::kDigestSize>, std::string> Blake2b512::finish() {
  return std::unexpected("BLAKE2b-512 is not available");
}

}  // namespace platform::crypto
