/*
 * Makes key pairs and signature files in minisign's format with libsodium. A TestKey draws its
 * pair when constructed; public_line() and sign() then put the same id before their bytes, which
 * ties a signature to its key.
 */
#include "tests/support/test_signer.h"

#include <cstdlib>
#include <cstdio>

namespace test_env {

namespace {
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes a terminating NUL, which is cut off here: 3 bytes need 5
  // characters and give 4.
  out.resize(out.find('\0'));
  return out;
}
}  // namespace

TestKey::TestKey(uint8_t id_byte) {
  // Only a negative result is a failure; later keys get 1, meaning already initialised.
  if (sodium_init() < 0) {
    std::fputs("sodium_init failed\n", stderr);
    std::abort();
  }
  id[0] = id_byte;
  crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::string TestKey::public_line() const {
  return base64("Ed" + std::string(id.begin(), id.end()) +
                std::string(public_key.begin(), public_key.end()));
}

std::string TestKey::sign(const std::string& data, const std::string& trusted_comment) const {
  std::array<uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()),
                     data.size(), nullptr, 0);
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_key.data());
  std::string sig_bytes(sig.begin(), sig.end());
  // The second signature covers the first one plus the comment, so changing either breaks it.
  std::string global_input = sig_bytes + trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const uint8_t*>(global_input.data()), global_input.size(),
                       secret_key.data());
  return "untrusted comment: signature from minisign secret key\n" +
         base64("ED" + std::string(id.begin(), id.end()) + sig_bytes) +
         "\ntrusted comment: " + trusted_comment + "\n" +
         base64(std::string(global.begin(), global.end())) + "\n";
}

}  // namespace test_env
