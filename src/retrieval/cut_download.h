// A package download cut off before its end, kept for the next start: the partial file and
// a small record of the release it is part of.
//
// Bytes of one release must never be finished with another's, so the record names the
// release as the server shows it: by the package's size and its signature's bytes with a
// signing key; without one by the size and what the server names the file by: its
// modification time (MDTM, Last-Modified) or an HTTPS server's strong ETag. A partial file
// is only ever gone on with when the server still shows that very release; anything
// doubtful about it is removed instead.
#ifndef VELMORA_RETRIEVAL_CUT_DOWNLOAD_H_
#define VELMORA_RETRIEVAL_CUT_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "signing/minisign.h"

namespace retrieval {

/// What a partial download is part of.
struct CutDownloadRecord {
  uint64_t size = 0;    // the whole package's
  std::string release;  // release_by_signature() or release_by_time()
  bool operator==(const CutDownloadRecord&) const = default;
};

/// A release named by its signature file's bytes.
std::string release_by_signature(std::string_view signature);
/// A release named by the time the server gives for the package (MDTM, Last-Modified).
std::string release_by_time(std::string_view server_time);
/// A release named by the strong ETag an HTTPS server gives for the package, which a range
/// request for the rest can carry in its If-Range.
std::string release_by_etag(std::string_view etag);
/// The ETag a release_by_etag() names; nullopt for a release named otherwise.
std::optional<std::string> etag_of_release(std::string_view release);

/// The record as written to its file, and read back (nullopt: not a record).
std::string record_text(const CutDownloadRecord& record);
std::optional<CutDownloadRecord> parse_record(std::string_view text);

/// Where a cut download lives and how long it may.
struct CutDownloadPlace {
  std::string partial;  // the partial file
  std::string record;   // its record
  std::chrono::seconds max_age{7 * 86400};
};

/// A cut download as it lies, before it is held against a release.
struct CutDownload {
  CutDownloadRecord record;
  uint64_t bytes = 0;  // in the partial file
};

/// The cut download at `place`, when there is one that may be worth keeping. A partial file
/// that is a link or a folder (removed as itself), older than `max_age` or without a
/// readable record is removed, with its record, and one line says why; a record alone is
/// removed without a word.
std::optional<CutDownload> find_cut_download(const CutDownloadPlace& place,
                                             std::chrono::system_clock::time_point now);

/// What the next download may keep of `found` for the release `wanted`: its bytes, or 0
/// when it is another release's or longer than the package (removed, with a line).
uint64_t keep_cut_download(const CutDownloadPlace& place, const CutDownload& found,
                           const CutDownloadRecord& wanted);

/// find_cut_download, then keep_cut_download.
uint64_t take_cut_download(const CutDownloadPlace& place, const CutDownloadRecord& wanted,
                           std::chrono::system_clock::time_point now);

/// Removes the partial file and its record, with the line that says why (`why`).
void discard_cut_download(const CutDownloadPlace& place, std::string_view why);

/// Hands the first `kept` bytes of the partial file to `hasher`, before the new ones, so
/// that the signature is checked against the whole package.
std::expected<void, platform::SysError> hash_kept(platform::File& file, uint64_t kept,
                                                  signing::FileHasher& hasher);

/// Writes the record before the first byte of the partial file, so that a run killed at any
/// moment leaves nothing that cannot be told. False when it could not be written (the
/// download then keeps nothing for a later start).
bool write_cut_download_record(const CutDownloadPlace& place, const CutDownloadRecord& record);

/// Removes the partial file and its record, whatever stands under their names.
void drop_cut_download(const CutDownloadPlace& place);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_CUT_DOWNLOAD_H_
