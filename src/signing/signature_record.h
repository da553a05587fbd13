// The signature of what was last accepted, kept on disk: the installed package's, in the
// working folder, and the updater's own, beside it. A later release must not be signed
// earlier than what the record holds, so that nobody can serve an old, validly signed
// release with a known hole.
#ifndef VELMORA_RETRIEVAL_SIGNATURE_RECORD_H_
#define VELMORA_RETRIEVAL_SIGNATURE_RECORD_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "signing/minisign.h"

namespace retrieval {

/// The record at `path` when it is a signature by the built-in key `key_line`; nothing when
/// it is missing, unreadable, larger than a signature, damaged or another key's (such a
/// record proves nothing, so it counts as none).
std::optional<signing::Signature> read_signature_record(const std::string& path,
                                                        std::string_view key_line);

/// Why `fresh`, a signature by the built-in key, may not take the place of the one recorded
/// at `path` (see signing::rollback_reason); nothing when it may, or when there is no record.
std::optional<std::string> rollback_against_record(const std::string& path,
                                                   std::string_view key_line,
                                                   const signing::Signature& fresh);

/// The file at `path` as it is, when there is one that fits a signature, to be put back if
/// what replaced it turns out not to count.
std::optional<std::string> read_record_bytes(const std::string& path);

/// Keeps `raw`, a signature as received, as the record at `path`.
std::expected<void, platform::SysError> write_signature_record(const std::string& path,
                                                               std::string_view raw);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_SIGNATURE_RECORD_H_
