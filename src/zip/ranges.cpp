/*
 * Turns directory figures into byte ranges in two independent steps: one bounds a single record by
 * the space before the limit, the other sorts a list and sweeps it once, growing the last range or
 * starting another.
 */
#include "zip/ranges.h"

#include <algorithm>

#include "zip/format.h"

namespace zip {

std::optional<ByteRange> record_extent(const EntryPlace& entry, uint64_t limit) {
  if (entry.local_header_offset >= limit) return std::nullopt;
  const uint64_t room = limit - entry.local_header_offset;
  // Each part is added only while it fits, so that a hostile size cannot wrap around.
  uint64_t length =
      format::kLocalHeaderSize + uint64_t{entry.name_bytes} + entry.extra_bytes + kLocalHeaderSlack;
  for (uint64_t part :
       {entry.compressed_size, entry.data_descriptor ? kMaxDataDescriptorBytes : uint64_t{0}}) {
    // The first test keeps room - length from wrapping: with room 100 and length 1064 the record
    // is cut to 100 at once.
    if (length >= room || part >= room - length) {
      length = room;
      break;
    }
    length += part;
  }
  return ByteRange{entry.local_header_offset, std::min(length, room)};
}

std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges, uint64_t max_gap) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.length == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      // The overlap test comes first because the unsigned difference would wrap if r began before
      // last ended.
      if (r.offset <= last.end() || r.offset - last.end() < max_gap) {
        last.length = std::max(last.end(), r.end()) - last.offset;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

}  // namespace zip
