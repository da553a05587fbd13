// A package download cut off before its end, kept for the next start: the partial file and
// a small record of the release it is part of.
//
// Bytes of one release must never be finished with another's, so the record names the
// release as the server shows it: by the package's size and its signature's bytes with a
// signing key, by the size and the server's modification time without one (MDTM; an HTTPS
// source would give Last-Modified). A partial file is only ever gone on with when the server
// still shows that very release; anything doubtful about it is removed instead.
#ifndef VELMORA_RETRIEVAL_CUT_DOWNLOAD_H_
#define VELMORA_RETRIEVAL_CUT_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// The record as written to its file, and read back (nullopt: not a record).
std::string record_text(const CutDownloadRecord& record);
std::optional<CutDownloadRecord> parse_record(std::string_view text);

/// Where a cut download lives and how long it may.
struct CutDownloadPlace {
  std::string partial;  // the partial file
  std::string record;   // its record
  std::chrono::seconds max_age{7 * 86400};
};

/// What the next download may keep of a cut one, for the release `wanted`: the bytes of the
/// partial file, or 0 when there is none worth keeping. A partial file that is a link or a
/// folder (removed as itself), older than `max_age`, without a readable record, of another
/// release, or longer than the package is removed, with its record, and one line says why.
uint64_t take_cut_download(const CutDownloadPlace& place, const CutDownloadRecord& wanted,
                           std::chrono::system_clock::time_point now);

/// Writes the record before the first byte of the partial file, so that a run killed at any
/// moment leaves nothing that cannot be told. False when it could not be written (the
/// download then keeps nothing for a later start).
bool write_cut_download_record(const CutDownloadPlace& place, const CutDownloadRecord& record);

/// Removes the partial file and its record, whatever stands under their names.
void drop_cut_download(const CutDownloadPlace& place);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_CUT_DOWNLOAD_H_
