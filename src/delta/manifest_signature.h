// Taking a manifest from the server: it must be the vendor's, no older than the installed
// release, and about the package the server offers now.
#ifndef VELMORA_DELTA_MANIFEST_SIGNATURE_H_
#define VELMORA_DELTA_MANIFEST_SIGNATURE_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "delta/manifest.h"
#include "signing/minisign.h"

namespace delta {

struct CheckedManifest {
  Manifest manifest;
  /// The manifest's signature; its trusted comment is the vendor's.
  signing::Signature signature;
};

enum class ManifestRefusal {
  TooLarge,         // more than kMaxManifestBytes: not read further
  BadSignature,     // not signed by the built-in key (or the .minisig is damaged)
  Older,            // signed earlier than the installed release, or undated after a dated one
  Malformed,        // signed, but not a manifest this reader takes
  OtherPackage,     // about a package of another size than the server's
};

struct ManifestCheckError {
  ManifestRefusal kind = ManifestRefusal::Malformed;
  /// Spanish, lower-case start, meant to follow "El manifiesto del paquete no es válido: ".
  std::string reason;
};

/// Checks `manifest_text` (the `<package>.manifest` as received) against its `.minisig`
/// and the built-in key line, then reads it: the signature verifies over the manifest's own
/// BLAKE2b-512, exactly as `minisign -V` checks a file; its time is not earlier than
/// `installed_comment`'s (the trusted comment of the installed package's signature; empty
/// when there is none), by the rule the package's own signature follows; and the package
/// it describes has `server_package_size` bytes, the server's SIZE of the package.
std::expected<CheckedManifest, ManifestCheckError> check_manifest(
    std::string_view public_key_line, std::string_view manifest_text,
    std::string_view minisig_text, std::string_view installed_comment,
    uint64_t server_package_size);

}  // namespace delta

#endif  // VELMORA_DELTA_MANIFEST_SIGNATURE_H_
