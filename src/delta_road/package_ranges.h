// The bytes of a package on the server that a run has fetched so far, kept in one scratch
// file: each range the run asks for is appended to the file, and the reader sees the package
// through them (zip::ByteSource), never a byte that was not fetched.
#ifndef VELMORA_DELTA_ROAD_PACKAGE_RANGES_H_
#define VELMORA_DELTA_ROAD_PACKAGE_RANGES_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ftp/ftp_session.h"
#include "ftp/range_retrieval.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "zip/byte_source.h"
#include "zip/ranges.h"

namespace delta_road {

class PackageRanges {
 public:
  /// Creates the scratch file at `path` (guarded: nobody else may write it while it is open)
  /// for ranges of a package of `package_size` bytes named `package_name` on the server.
  static std::expected<PackageRanges, platform::SysError> create(const std::string& path,
                                                                 std::string package_name,
                                                                 uint64_t package_size);

  /// The parts of `range` (cut at the package's end) that are not held yet, in order.
  std::vector<zip::ByteRange> missing(zip::ByteRange range) const;

  /// Where one part's bytes go, in order; a failure is the local side's.
  using Sink = std::function<std::expected<void, platform::SysError>(std::span<const uint8_t>)>;

  /// Fetches the parts of `range` that are not held yet, each with one call of
  /// `fetch_part(part, start, sink)` on whatever server holds the package, appending them to
  /// the file. A part that begins where `range` begins must begin with `expected_start`
  /// (`start`; empty for the others). `on_bytes` sees the count of every run of bytes
  /// received. A failed part is not kept, and its failure, as `fetch_part` gave it, ends the
  /// fetch.
  template <typename FetchPart>
  auto fetch(const FetchPart& fetch_part, zip::ByteRange range, std::string_view expected_start,
             const std::function<void(uint64_t)>& on_bytes)
      -> std::invoke_result_t<const FetchPart&, zip::ByteRange, std::string_view, const Sink&> {
    for (const zip::ByteRange& part : missing(range)) {
      const uint64_t local_offset = local_end_;
      auto fetched = fetch_part(
          part, part.offset == range.offset ? expected_start : std::string_view{},
          appender(on_bytes));
      if (!fetched) return fetched;
      keep(part, local_offset);
    }
    return {};
  }

  /// The same with one REST and RETR on `session` for each part.
  std::expected<void, ftp::RangeFailure> fetch(ftp::FtpSession& session, zip::ByteRange range,
                                               std::string_view expected_start,
                                               size_t chunk_bytes,
                                               const std::function<void(uint64_t)>& on_bytes);

  /// A source over the bytes held, for the ZIP reader; it reads through a handle of its own.
  std::expected<zip::ByteSource, zip::Error> source() const;

  /// Closes the file (the handles of sources stay theirs).
  void close() { file_ = platform::File(); }

 private:
  // A sink that appends to the file.
  Sink appender(const std::function<void(uint64_t)>& on_bytes);
  // Records that the package's `part` now lies in the file from `local_offset`.
  void keep(zip::ByteRange part, uint64_t local_offset);

  platform::File file_;
  std::string package_name_;
  uint64_t package_size_ = 0;
  uint64_t local_end_ = 0;
  std::vector<zip::Segment> segments_;  // by package offset
};

/// One part of `name` into `sink`, with REST and RETR on `session`.
std::expected<void, ftp::RangeFailure> retrieve_part(ftp::FtpSession& session,
                                                     const std::string& name,
                                                     zip::ByteRange part, std::string_view start,
                                                     size_t chunk_bytes,
                                                     const PackageRanges::Sink& sink);

}  // namespace delta_road

#endif  // VELMORA_DELTA_ROAD_PACKAGE_RANGES_H_
