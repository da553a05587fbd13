// Which bytes of a package hold a set of wanted entries, planned from its central directory
// alone, for reading those entries without the rest of the package.
//
// An entry's local record is its local header, its stored data and, when the flags say so,
// a data descriptor. The central directory gives all of it but the local header's true size:
// its name and extra field may differ from the directory's copies (writers add local time
// fields, a ZIP64 field with both sizes). So a record is planned with room to spare, and
// whoever reads it checks the local header against the directory before trusting it.
//
// Records that lie close together are fetched as one range: a release of 2,000 small files
// must not cost 2,000 transfers, and a few KiB of unwanted bytes between two wanted records
// cost less than a new transfer.
#ifndef VELMORA_ZIP_RANGES_H_
#define VELMORA_ZIP_RANGES_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zip/format.h"

namespace zip {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  uint64_t end() const { return offset + length; }
  bool operator==(const ByteRange&) const = default;
};

/// The bytes every local record begins with, its signature as stored ("PK\3\4"): a range
/// fetched from where a record begins must begin with them.
inline constexpr char kLocalRecordStartBytes[] = {
    static_cast<char>(format::kLocalHeaderSignature & 0xFF),
    static_cast<char>(format::kLocalHeaderSignature >> 8 & 0xFF),
    static_cast<char>(format::kLocalHeaderSignature >> 16 & 0xFF),
    static_cast<char>(format::kLocalHeaderSignature >> 24 & 0xFF)};
inline constexpr std::string_view kLocalRecordStart{kLocalRecordStartBytes, 4};

/// Room planned for a local extra field beyond the size of the directory's extra field.
inline constexpr uint64_t kLocalHeaderSlack = 1024;
/// The largest data descriptor: signature, CRC and two 8-byte sizes (ZIP64).
inline constexpr uint64_t kMaxDataDescriptorBytes = 24;
/// Records separated by fewer bytes than this are fetched as one range.
inline constexpr uint64_t kMergeGap = 64 * 1024;

/// Where an entry lies, as its central directory record says.
struct EntryPlace {
  uint64_t local_header_offset = 0;
  uint64_t compressed_size = 0;
  uint32_t name_bytes = 0;   // the name's stored size in the directory record
  uint32_t extra_bytes = 0;  // the extra field's size in the directory record
  bool data_descriptor = false;
};

/// The bytes the entry's local record may take: local header (with slack), data and data
/// descriptor, cut at `limit` (where the central directory begins; no record reaches past
/// it). Nullopt when the record cannot begin before the limit.
std::optional<ByteRange> record_extent(const EntryPlace& entry, uint64_t limit);

/// The ranges in order of offset, with those that overlap, touch or lie fewer than `max_gap`
/// bytes apart joined into one. Empty ranges are dropped.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges, uint64_t max_gap = kMergeGap);

}  // namespace zip

#endif  // VELMORA_ZIP_RANGES_H_
