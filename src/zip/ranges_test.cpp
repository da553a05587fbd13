/*
 * Checks range planning from two sides: tables of hand-built inputs pin exact results at the
 * boundaries, then fixture archives show that the plan is wide enough. For the archives, the test
 * works out where a record really ends from its local header and descriptor, plans the same record
 * from the directory's figures, and passes the collected extents to merge_ranges. The tests share
 * no state.
 */
#include "zip/ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "zip/central_directory.h"
#include "zip/format.h"
#include "zip/io.h"

namespace zip {
namespace {

EntryPlace place(uint64_t offset, uint64_t compressed, uint32_t name, uint32_t extra,
                 bool descriptor) {
  EntryPlace p;
  p.local_header_offset = offset;
  p.compressed_size = compressed;
  p.name_bytes = name;
  p.extra_bytes = extra;
  p.data_descriptor = descriptor;
  return p;
}

TEST(RangePlanTest, ARecordIsPlannedWithRoomToSpare) {
  const uint64_t header = format::kLocalHeaderSize + kLocalHeaderSlack;
  struct Case {
    const char* name;
    EntryPlace entry;
    uint64_t limit;
    std::optional<ByteRange> extent;
  };
  // In the case cut at the central directory, room is 3000 - 100 = 2900 and the header part 30 +
  // 10 + 1024 = 1064; 5000 does not fit in the 1836 left, so the extent is all 2900 bytes.
  const Case cases[] = {
      {"plain", place(100, 5000, 10, 20, false), 1 << 20, ByteRange{100, header + 30 + 5000}},
      {"with a data descriptor", place(0, 5000, 10, 0, true), 1 << 20,
       ByteRange{0, header + 10 + 5000 + kMaxDataDescriptorBytes}},
      {"empty file", place(7, 0, 3, 0, false), 1 << 20, ByteRange{7, header + 3}},
      {"cut at the central directory", place(100, 5000, 10, 0, true), 3000, ByteRange{100, 2900}},
      {"header alone past the limit", place(100, 0, 10, 0, false), 200, ByteRange{100, 100}},
      {"a size that would wrap around", place(100, UINT64_MAX - 50, 10, 0, true), 1 << 20,
       ByteRange{100, (1 << 20) - 100}},
      {"starting at the limit", place(3000, 10, 1, 0, false), 3000, std::nullopt},
      {"starting past the limit", place(UINT64_MAX, 10, 1, 0, false), 3000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record_extent(c.entry, c.limit), c.extent) << c.name;
}

TEST(RangePlanTest, NearbyRangesAreJoined) {
  const uint64_t gap = kMergeGap;
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    std::vector<ByteRange> merged;
  };
  // Gaps count from the end of the range grown so far. In the chain, with a gap of 65536, the
  // second range starts 65535 past the end at 1 and joins; the third starts 65535 past the new end
  // at 65537.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {{10, 5}}, {{10, 5}}},
      {"overlapping", {{0, 100}, {50, 100}}, {{0, 150}}},
      {"one inside another", {{0, 100}, {10, 5}}, {{0, 100}}},
      {"touching", {{0, 100}, {100, 50}}, {{0, 150}}},
      {"a gap just under the limit", {{0, 100}, {100 + gap - 1, 1}}, {{0, 100 + gap}}},
      {"a gap of the limit", {{0, 100}, {100 + gap, 1}}, {{0, 100}, {100 + gap, 1}}},
      {"out of order", {{5 * gap, 10}, {0, 10}, {20, 10}}, {{0, 30}, {5 * gap, 10}}},
      {"a chain of small gaps", {{0, 1}, {gap, 1}, {2 * gap, 1}}, {{0, 2 * gap + 1}}},
      {"empty ranges dropped", {{0, 0}, {3 * gap, 0}, {10, 1}}, {{10, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_ranges(c.ranges), c.merged) << c.name;
  // With a max_gap of 0 the strict gap comparison cannot hold, so only the offset <= end test can
  // join these two.
  EXPECT_EQ(merge_ranges({{0, 100}, {100, 50}}, 0), (std::vector<ByteRange>{{0, 150}}))
      << "touching ranges join whatever the gap allowed";
}

// Archives from real writers: every entry's true local record (its own local header, data,
// descriptor) lies inside its planned extent, and inside one of the joined ranges.
TEST(RangePlanTest, PlannedRangesHoldEveryRecordOfRealArchives) {
  for (const char* name :
       {"infozip_zip64.zip", "infozip_stream.zip", "bsdtar_plain.zip", "7z_deflate_aes256.zip",
        "python_big_directory.zip", "python_comment.zip"}) {
    SCOPED_TRACE(name);
    auto file = platform::open_for_read(test_env::fixture(std::string("zip/") + name));
    ASSERT_TRUE(file.has_value());
    ByteSource source = ByteSource::whole(std::move(*file));
    auto directory = read_central_directory(source);
    ASSERT_TRUE(directory.has_value()) << directory.error().reason;
    std::vector<ByteRange> extents;
    for (const EntryRecord& record : directory->entries) {
      uint8_t local[format::kLocalHeaderSize];
      ASSERT_TRUE(read_exact_at(source, record.local_header_offset, local).has_value());
      const uint64_t local_name = format::le16(local + 26), local_extra = format::le16(local + 28);
      // The compressed size is the directory's, because a local header whose entry has a data
      // descriptor may leave its own at zero.
      uint64_t true_end = record.local_header_offset + sizeof local + local_name + local_extra +
                          record.compressed_size;
      const bool descriptor = (record.flags & format::kFlagDataDescriptor) != 0;
      if (descriptor) {
        std::vector<uint8_t> extra(local_extra);
        ASSERT_TRUE(
            read_exact_at(source, record.local_header_offset + sizeof local + local_name, extra)
                .has_value());
        // true_end still marks the end of the data here, so these bytes are either the
        // descriptor's signature or already its CRC.
        uint8_t signature[4];
        ASSERT_TRUE(read_exact_at(source, true_end, signature).has_value());
        const bool zip64 = format::find_extra(extra, format::kExtraZip64).has_value();
        // The signature is optional, the CRC takes 4 bytes and the two sizes 4 or 8 each: 12 bytes
        // at least, 24 with signature and ZIP64.
        true_end += (format::le32(signature) == 0x08074b50 ? 4 : 0) + 4 + (zip64 ? 16 : 8);
      }
      auto extent = record_extent(place(record.local_header_offset, record.compressed_size,
                                        record.stored_name_size, record.extra_size, descriptor),
                                  directory->file_size);
      ASSERT_TRUE(extent.has_value());
      EXPECT_GE(extent->end(), true_end) << std::string(record.name, record.name_size);
      extents.push_back(*extent);
    }
    std::vector<ByteRange> merged = merge_ranges(extents);
    // Any smaller gap left between neighbours would mean that a join was missed.
    for (size_t i = 1; i < merged.size(); ++i)
      EXPECT_GE(merged[i].offset, merged[i - 1].end() + kMergeGap);
    for (const ByteRange& e : extents) {
      // One joined range must hold the whole extent; an extent split across two would fail.
      bool held = std::any_of(merged.begin(), merged.end(), [&](const ByteRange& m) {
        return m.offset <= e.offset && e.end() <= m.end();
      });
      EXPECT_TRUE(held) << e.offset;
    }
  }
}

}  // namespace
}  // namespace zip
