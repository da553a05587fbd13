// libFuzzer target for the signature check's parsers: the input is a .minisig file as it
// would arrive from the server (and, for the key parser, a build setting). Whatever it
// holds, parsing stays within the input, a parsed signature checks without fault against
// a key and a hash, and the comment's helpers handle every byte.
// Built and run by scripts/fuzz (see there for the compiler flags).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signing/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)signing::parse_public_key(input);
  auto signature = signing::parse_signature(input);
  if (!signature) {
    if (signature.error().reason.empty()) std::abort();
    return 0;
  }
  if (signature->raw != input) std::abort();
  signing::PublicKey key;
  key.key_id = signature->key_id;  // past the key ID check, into the Ed25519 checks
  signing::FileHash hash{};
  (void)signing::verify(key, *signature, hash);
  auto shown = signing::printable_comment(signature->trusted_comment);
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  (void)signing::comment_timestamp(signature->trusted_comment);
  return 0;
}
