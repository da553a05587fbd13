/*
 * Loads a stored signature, believes it only if the built-in key signed its comment, and compares
 * its time with that of a new signature. Failures along the way collapse into an empty result, so
 * a record that cannot be used holds no release back. Writing stores the bytes unchecked; the
 * check comes on reading.
 */
#include "signing/signature_record.h"

#include <cstdint>
#include <span>
#include <vector>

#include "platform/fs.h"

namespace signing {

std::optional<std::string> read_record_bytes(const std::string& path) {
  auto file = platform::open_for_read(path);
  if (!file) return std::nullopt;
  // The extra byte tells a file of exactly 4096 bytes, which is kept, from a longer one, which
  // fills all 4097 and is refused.
  std::vector<uint8_t> buf(kMaxSignatureFileBytes + 1);
  size_t got = 0;
  // A read may bring fewer bytes than asked for, so it goes on until the buffer is full or a read
  // brings none.
  while (got < buf.size()) {
    auto n = file->read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > kMaxSignatureFileBytes) return std::nullopt;
  return std::string(buf.begin(), buf.begin() + static_cast<long>(got));
}

std::expected<Signature, Error> vendor_signature(std::string_view key_line, std::string_view raw) {
  auto key = parse_public_key(key_line);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(raw);
  if (!signature) return std::unexpected(signature.error());
  // Needs no file hash, so passing proves who signed the comment, not which package it belongs to.
  if (auto vendors = verify_comment(*key, *signature); !vendors)
    return std::unexpected(vendors.error());
  return std::move(*signature);
}

std::optional<Signature> read_signature_record(const std::string& path,
                                               std::string_view key_line) {
  std::optional<std::string> raw = read_record_bytes(path);
  if (!raw) return std::nullopt;
  // The comment, and so its time, counts only when the vendor signed it.
  auto signature = vendor_signature(key_line, *raw);
  if (!signature) return std::nullopt;
  return std::move(*signature);
}

std::optional<std::string> rollback_against_record(const std::string& path,
                                                   std::string_view key_line,
                                                   const Signature& fresh) {
  std::optional<Signature> recorded = read_signature_record(path, key_line);
  if (!recorded) return std::nullopt;
  return rollback_reason(recorded->trusted_comment, fresh.trusted_comment);
}

std::expected<void, platform::SysError> write_signature_record(const std::string& path,
                                                               std::string_view raw) {
  return platform::write_file(path, raw);
}

}  // namespace signing
