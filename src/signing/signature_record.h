// The vendor's signatures as the steps hold them: what counts as the vendor's word (the
// comment check), and the signature of what was last accepted, kept on disk: the installed
// package's, in the working folder, and the updater's own, beside it. A later release must
// not be signed earlier than what the record holds (the rollback rule), so that nobody can
// serve an old, validly signed release with a known hole.
#ifndef VELMORA_SIGNING_SIGNATURE_RECORD_H_
#define VELMORA_SIGNING_SIGNATURE_RECORD_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "signing/minisign.h"

namespace signing {

/// `raw`, a signature as received, when its trusted comment is the vendor's: the built-in key
/// `key_line` parses, the signature parses and is by that key, and its global signature
/// verifies over the comment. Otherwise the first of those that failed, in its own words.
/// Only such a comment, and so its time and its stages, may be believed.
std::expected<Signature, Error> vendor_signature(std::string_view key_line, std::string_view raw);

/// The record at `path` when it is a signature by the built-in key `key_line`; nothing when
/// it is missing, unreadable, larger than a signature, damaged or another key's (such a
/// record proves nothing, so it counts as none).
std::optional<Signature> read_signature_record(const std::string& path,
                                                        std::string_view key_line);

/// Why `fresh`, a signature by the built-in key, may not take the place of the one recorded
/// at `path` (see rollback_reason); nothing when it may, or when there is no record.
std::optional<std::string> rollback_against_record(const std::string& path,
                                                   std::string_view key_line,
                                                   const Signature& fresh);

/// The file at `path` as it is, when there is one that fits a signature, to be put back if
/// what replaced it turns out not to count.
std::optional<std::string> read_record_bytes(const std::string& path);

/// Keeps `raw`, a signature as received, as the record at `path`.
std::expected<void, platform::SysError> write_signature_record(const std::string& path,
                                                               std::string_view raw);

}  // namespace signing

#endif  // VELMORA_SIGNING_SIGNATURE_RECORD_H_
