/*
 * Decides whether a manifest received from the server is accepted. check_manifest tests in a fixed
 * order and returns at the first refusal: size, signature over the hash of the exact bytes, age
 * against the installed release, format, and last the package size.
 */
#include "delta/manifest_signature.h"

#include "util/format.h"

namespace delta {
namespace {

std::unexpected<ManifestCheckError> refuse(ManifestRefusal kind, std::string reason) {
  return std::unexpected(ManifestCheckError{kind, std::move(reason)});
}

}  // namespace

std::expected<CheckedManifest, ManifestCheckError> check_manifest(
    std::string_view public_key_line, std::string_view manifest_text,
    std::string_view minisig_text, std::string_view installed_comment,
    uint64_t server_package_size) {
  // Bounded before it is hashed or read: the size is the server's to choose.
  if (manifest_text.size() > kMaxManifestBytes)
    return refuse(ManifestRefusal::TooLarge,
                  util::format("ocupa {} bytes, más que el máximo de {}", manifest_text.size(),
                               kMaxManifestBytes));

  signing::FileHasher hasher;
  hasher.update(std::span(reinterpret_cast<const uint8_t*>(manifest_text.data()),
                          manifest_text.size()));
  auto signature = signing::check_signature(public_key_line, minisig_text, hasher.finish());
  if (!signature) return refuse(ManifestRefusal::BadSignature, signature.error().reason);
  // Comes after the signature check because the time compared here is read from the signature's
  // trusted comment.
  if (auto older = signing::rollback_reason(installed_comment, signature->trusted_comment))
    return refuse(ManifestRefusal::Older, *older);

  // Only text whose signature has verified reaches the parser.
  auto manifest = parse_manifest(manifest_text);
  if (!manifest) return refuse(ManifestRefusal::Malformed, manifest.error().reason);
  // Compares sizes only; package_hash is handed back in the result without being matched against
  // anything here.
  if (manifest->package_size != server_package_size)
    return refuse(ManifestRefusal::OtherPackage,
                  util::format("describe un paquete de {} bytes y el del servidor tiene {}",
                               manifest->package_size, server_package_size));
  return CheckedManifest{std::move(*manifest), std::move(*signature)};
}

}  // namespace delta
