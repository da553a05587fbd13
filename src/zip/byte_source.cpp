/*
 * Serves positioned reads of an archive from one local file, either directly or through a table
 * that maps package offsets to places in that file. fetched() sorts and checks the table once, and
 * read_at() relies on that order for its binary search. A read stops where its segment ends, so a
 * caller that needs a full buffer must loop.
 */
#include "zip/byte_source.h"

#include <algorithm>

#include "util/format.h"

namespace zip {

ByteSource ByteSource::whole(platform::File file) {
  ByteSource source;
  source.file_ = std::move(file);
  return source;
}

std::expected<ByteSource, Error> ByteSource::fetched(platform::File file, uint64_t package_size,
                                                     std::vector<Segment> segments) {
  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.package_offset < b.package_offset; });
  uint64_t covered = 0;  // where the segments so far end
  for (const Segment& s : segments) {
    // Comparing the offset with the package size first keeps the subtraction from wrapping.
    // Segments at 0 and 5, each 10 long, fail because 5 < 10; touching ones pass.
    if (s.package_offset < covered || s.package_offset > package_size ||
        s.length > package_size - s.package_offset)
      return std::unexpected(
          Error{ErrorKind::Invalid, "Fetched ranges overlap or run past the package"});
    covered = s.package_offset + s.length;
  }
  ByteSource source;
  source.file_ = std::move(file);
  source.whole_ = false;
  source.package_size_ = package_size;
  source.segments_ = std::move(segments);
  return source;
}

std::expected<uint64_t, Error> ByteSource::size() {
  if (!whole_) return package_size_;
  auto size = file_.size();
  if (!size)
    return std::unexpected(
        Error{ErrorKind::Io, "Could not read the archive: " + size.error().text()});
  return *size;
}

std::expected<size_t, Error> ByteSource::read_at(uint64_t offset, std::span<uint8_t> buf) {
  auto read_file = [&](uint64_t at, std::span<uint8_t> into) -> std::expected<size_t, Error> {
    auto n = file_.read_at(at, into);
    if (!n)
      return std::unexpected(
          Error{ErrorKind::Io, "Could not read the archive: " + n.error().text()});
    return *n;
  };
  if (whole_) return read_file(offset, buf);
  // Leaving on an empty buffer also keeps the last byte named in the error below from preceding
  // the offset.
  if (offset >= package_size_ || buf.empty()) return 0;
  // The last segment that begins at or before the offset.
  auto after =
      std::upper_bound(segments_.begin(), segments_.end(), offset,
                       [](uint64_t at, const Segment& s) { return at < s.package_offset; });
  // The first test also guards std::prev, which needs a segment before `after`.
  if (after == segments_.begin() ||
      offset - std::prev(after)->package_offset >= std::prev(after)->length) {
    if (!missing_) missing_ = ByteRange{offset, buf.size()};
    return std::unexpected(
        Error{ErrorKind::Io, util::format("Bytes {} to {} of the package were not fetched", offset,
                                          offset + buf.size() - 1)});
  }
  const Segment& s = *std::prev(after);
  uint64_t into = offset - s.package_offset;
  // With 5-byte segments at 10 and 15, a 10-byte read at 10 returns 5; the next, at 15, finds the
  // second segment.
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.length - into));
  return read_file(s.local_offset + into, buf.first(n));
}

}  // namespace zip
