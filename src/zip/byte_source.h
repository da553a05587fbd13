// What the ZIP reader reads an archive from: a whole local file, or only some byte ranges of
// a package that lies elsewhere (on the server), fetched into a local file.
//
// The reader reads the archive nowhere else, so the same checks and the same extraction
// serve a package read in part: its end records, its central directory and the records of
// the wanted entries, each fetched as a range. A read outside the fetched ranges is an
// error like a read past the end of a file, never a silent zero.
#ifndef VELMORA_ZIP_BYTE_SOURCE_H_
#define VELMORA_ZIP_BYTE_SOURCE_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/fs.h"
#include "zip/archive.h"
#include "zip/ranges.h"

namespace zip {

/// A run of the package's bytes, held at `local_offset` of the local file.
struct Segment {
  uint64_t package_offset = 0;
  uint64_t length = 0;
  uint64_t local_offset = 0;
};

class ByteSource {
 public:
  ByteSource() = default;
  /// The archive is the file, whole.
  static ByteSource whole(platform::File file);
  /// An archive of `package_size` bytes, of which only `segments` are at hand, in `file`.
  /// Segments may come in any order; they must not overlap or reach past the package.
  static std::expected<ByteSource, Error> fetched(platform::File file, uint64_t package_size,
                                                  std::vector<Segment> segments);

  bool is_open() const { return file_.is_open(); }
  /// The archive's size: the file's, or the package's.
  std::expected<uint64_t, Error> size();
  /// Up to buf.size() bytes at `offset`; 0 at the end of the archive. A read that begins
  /// outside the segments fails, and missing() then says where it was.
  std::expected<size_t, Error> read_at(uint64_t offset, std::span<uint8_t> buf);
  /// The first read that began outside the segments: its offset and the bytes it wanted.
  std::optional<ByteRange> missing() const { return missing_; }

 private:
  platform::File file_;
  bool whole_ = true;
  uint64_t package_size_ = 0;
  std::vector<Segment> segments_;  // by package offset
  std::optional<ByteRange> missing_;
};

/// How many bytes at the end of a package hold its end records whatever its comment: the end
/// record, the longest comment, the ZIP64 locator and the ZIP64 end record before them.
inline constexpr uint64_t kEndRecordsTailBytes = 22 + 0xFFFF + 20 + 56;

/// Where the central directory begins, from the end records alone: the archive's bytes from
/// there to its end are what reading the directory needs. With a fetched source that lacks
/// some of the end records (a ZIP64 end record far from the end), missing() says which
/// bytes to fetch before trying again.
std::expected<uint64_t, Error> central_directory_offset(ByteSource& source);

}  // namespace zip

#endif  // VELMORA_ZIP_BYTE_SOURCE_H_
