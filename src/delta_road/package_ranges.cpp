/*
 * Keeps fetched ranges of a package in one local file, in the order they arrive, and records in
 * segments_ where each lies in the package and in that file. A fetch writes its bytes through the
 * sink from appender, which moves local_end_ forward; keep enters a part in the list, missing
 * reads the list to find the gaps, and source hands file and list to a zip reader.
 */
#include "delta_road/package_ranges.h"

#include <algorithm>

namespace delta_road {

std::expected<PackageRanges, platform::SysError> PackageRanges::create(
    const std::string& path, std::string package_name, uint64_t package_size) {
  auto file = platform::create_guarded(path);
  if (!file) return std::unexpected(file.error());
  PackageRanges ranges;
  ranges.file_ = std::move(*file);
  ranges.package_name_ = std::move(package_name);
  ranges.package_size_ = package_size;
  return ranges;
}

// Walks the held segments in package order, with `at` as the first byte not yet accounted for.
// With 100-149 and 300-399 held, {120, 200} moves `at` to 150, yields the gap {150, 150}, then
// ends at 400, past the end of 320.
std::vector<zip::ByteRange> PackageRanges::missing(zip::ByteRange range) const {
  std::vector<zip::ByteRange> gaps;
  uint64_t at = std::min(range.offset, package_size_);
  // Compared by subtraction, since at + range.length could overflow; `at` is already capped at the
  // package size. In a package of 1000 bytes, {990, 50} ends at 1000.
  uint64_t end = range.length > package_size_ - at ? package_size_ : at + range.length;
  for (const zip::Segment& s : segments_) {
    if (at >= end) break;
    uint64_t s_end = s.package_offset + s.length;
    if (s_end <= at) continue;
    if (s.package_offset >= end) break;
    if (s.package_offset > at) gaps.push_back({at, s.package_offset - at});
    at = std::max(at, s_end);
  }
  if (at < end) gaps.push_back({at, end - at});
  return gaps;
}

// The sink holds `this` and on_bytes by reference, so both must outlive it, and this object must
// not be moved meanwhile.
PackageRanges::Sink PackageRanges::appender(const std::function<void(uint64_t)>& on_bytes) {
  return [this, &on_bytes](std::span<const uint8_t> bytes)
             -> std::expected<void, platform::SysError> {
    if (auto written = file_.write_all_at(local_end_, bytes); !written)
      return std::unexpected(written.error());
    // Advances after a successful write, so a failed one leaves the next bytes to land at the same
    // place.
    local_end_ += bytes.size();
    if (on_bytes) on_bytes(bytes.size());
    return {};
  };
}

void PackageRanges::keep(zip::ByteRange part, uint64_t local_offset) {
  zip::Segment segment{part.offset, part.length, local_offset};
  // missing needs this order by package offset; local offsets may run otherwise, as when 300-399
  // is fetched before 100-149.
  segments_.insert(std::upper_bound(segments_.begin(), segments_.end(), segment,
                                    [](const zip::Segment& a, const zip::Segment& b) {
                                      return a.package_offset < b.package_offset;
                                    }),
                   segment);
}

std::expected<void, ftp::RangeFailure> PackageRanges::fetch(
    ftp::FtpSession& session, zip::ByteRange range, std::string_view expected_start,
    size_t chunk_bytes, const std::function<void(uint64_t)>& on_bytes) {
  auto retrieve = [&](zip::ByteRange part, std::string_view start, const Sink& sink) {
    return retrieve_part(session, package_name_, part, start, chunk_bytes, sink);
  };
  return fetch(retrieve, range, expected_start, on_bytes);
}

std::expected<void, ftp::RangeFailure> retrieve_part(ftp::FtpSession& session,
                                                     const std::string& name,
                                                     zip::ByteRange part, std::string_view start,
                                                     size_t chunk_bytes,
                                                     const PackageRanges::Sink& sink) {
  ftp::RangeRequest request;
  request.offset = part.offset;
  request.length = part.length;
  request.expected_start = start;
  request.chunk_bytes = chunk_bytes;
  return ftp::retrieve_range(session, name, request, sink);
}

std::expected<zip::ByteSource, zip::Error> PackageRanges::source() const {
  auto copy = file_.duplicate();
  if (!copy)
    return std::unexpected(zip::Error{zip::ErrorKind::Io,
                                      "Could not read the fetched ranges: " + copy.error().text()});
  return zip::ByteSource::fetched(std::move(*copy), package_size_, segments_);
}

}  // namespace delta_road
