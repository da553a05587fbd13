#include "zip/byte_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "zip/io.h"

// A package read in part: only the fetched ranges of it are at hand, in a local file.
namespace zip {
namespace {

const std::string kPackagePassword = "417";

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Plays the server's part: hands out ranges of a package held in memory, and builds the
// source from what was fetched so far.
class Fetcher {
 public:
  explicit Fetcher(std::string package) : package_(std::move(package)) {}

  uint64_t size() const { return package_.size(); }

  // Fetches the bytes of `range` not fetched yet.
  void fetch(ByteRange range) {
    uint64_t end = std::min<uint64_t>(range.end(), package_.size());
    uint64_t at = range.offset;
    while (at < end) {
      auto held = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) {
        return s.package_offset <= at && at < s.package_offset + s.length;
      });
      if (held != segments_.end()) {
        at = held->package_offset + held->length;
        continue;
      }
      uint64_t next = end;  // up to the next segment that begins inside the range
      for (const Segment& s : segments_)
        if (s.package_offset > at) next = std::min(next, s.package_offset);
      segments_.push_back({at, next - at, local_.size()});
      local_ += package_.substr(at, next - at);
      at = next;
    }
  }

  ByteSource source() {
    // A new file each time: an earlier source may still have its own open.
    std::string path = work_ / ("fetched-" + std::to_string(++sources_) + ".bin");
    EXPECT_TRUE(platform::write_file(path, local_).has_value());
    auto file = platform::open_for_read(path);
    EXPECT_TRUE(file.has_value());
    auto source = ByteSource::fetched(std::move(*file), package_.size(), segments_);
    EXPECT_TRUE(source.has_value()) << source.error().reason;
    return std::move(*source);
  }

 private:
  std::string package_;
  std::string local_;
  std::vector<Segment> segments_;
  int sources_ = 0;
  test_env::ScratchDir work_;
};

std::string read_entry(Archive& archive, size_t index, std::string* error = nullptr) {
  auto reader = archive.open_entry(index, bytes_of(kPackagePassword));
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (; reader;) {
    auto n = reader->read(buf);
    if (!n) {
      if (error) *error = n.error().reason;
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (error) *error = reader.error().reason;
  return out;
}

// The end records from the package's tail (a ZIP64 end record out of its reach is fetched
// after), then the central directory and what follows it.
bool fetch_directory(Fetcher& fetcher) {
  const uint64_t size = fetcher.size();
  const uint64_t tail = std::min(size, kEndRecordsTailBytes);
  fetcher.fetch({size - tail, tail});
  for (int attempt = 0; attempt < 3; ++attempt) {
    ByteSource source = fetcher.source();
    auto offset = central_directory_offset(source);
    if (offset) {
      fetcher.fetch({*offset, size - *offset});
      return true;
    }
    if (!source.missing()) {
      ADD_FAILURE() << offset.error().reason;
      return false;
    }
    fetcher.fetch(*source.missing());
  }
  return false;
}

TEST(ByteSourceTest, OnlyFetchedBytesCanBeRead) {
  std::string package;
  for (int i = 0; i < 100; ++i) package += static_cast<char>('a' + i % 26);
  Fetcher fetcher(package);
  fetcher.fetch({10, 5});
  fetcher.fetch({15, 5});  // beside the first: a read runs on into it
  fetcher.fetch({40, 10});
  ByteSource source = fetcher.source();
  EXPECT_EQ(source.size().value_or(0), 100u);

  std::string got(10, '\0');
  std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(got.data()), got.size());
  ASSERT_TRUE(read_exact_at(source, 10, buf).has_value());
  EXPECT_EQ(got, package.substr(10, 10));
  ASSERT_TRUE(read_exact_at(source, 40, buf).has_value());
  EXPECT_EQ(got, package.substr(40, 10));
  EXPECT_FALSE(source.missing().has_value());

  auto outside = read_exact_at(source, 15, buf);  // runs past 20, where nothing was fetched
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, ErrorKind::Io);
  EXPECT_EQ(outside.error().reason, "Bytes 20 to 24 of the package were not fetched");
  EXPECT_EQ(source.missing(), (ByteRange{20, 5}));
  EXPECT_FALSE(read_exact_at(source, 0, buf.first(1)).has_value());
  EXPECT_EQ(source.missing(), (ByteRange{20, 5})) << "the first miss is kept";
  EXPECT_EQ(source.read_at(100, buf).value_or(1), 0u) << "the end of the package";

  auto file = platform::open_for_read(test_env::fixture("zip/python_comment.zip"));
  ASSERT_TRUE(file.has_value());
  auto overlapping = ByteSource::fetched(std::move(*file), 100, {{0, 10, 0}, {5, 10, 10}});
  ASSERT_FALSE(overlapping.has_value());
  EXPECT_EQ(overlapping.error().reason, "Fetched ranges overlap or run past the package");
}

// The road of a partial update, on archives from real writers: the tail, the central
// directory, then the wanted entries' records, each fetched as a range; the same reader
// then lists the archive and extracts the wanted entries as from the whole file.
TEST(ByteSourceTest, WantedEntriesFromTheFetchedRangesOfRealArchives) {
  for (const char* name : {"infozip_zip64.zip", "crafted_zip64.zip", "7z_deflate_aes256.zip",
                           "7z_ppmd_aes256.zip", "bsdtar_aes256.zip", "infozip_stream.zip",
                           "python_comment.zip", "python_big_directory.zip"}) {
    SCOPED_TRACE(name);
    const std::string path = test_env::fixture(std::string("zip/") + name);
    auto whole_file = platform::open_for_read(path);
    ASSERT_TRUE(whole_file.has_value());
    auto whole = Archive::open(std::move(*whole_file));
    ASSERT_TRUE(whole.has_value()) << whole.error().reason;
    auto package = test_env::read_file(path);
    Fetcher fetcher(package);

    ASSERT_TRUE(fetch_directory(fetcher));

    auto listed = Archive::open(fetcher.source());
    ASSERT_TRUE(listed.has_value()) << listed.error().reason;
    ASSERT_EQ(listed->entry_count(), whole->entry_count());
    for (size_t i = 0; i < whole->entry_count(); ++i)
      EXPECT_EQ(listed->entry(i).name, whole->entry(i).name);

    // Every other file is wanted.
    std::vector<size_t> wanted;
    std::vector<ByteRange> extents;
    for (size_t i = 0; i < listed->entry_count(); ++i) {
      if (listed->entry(i).is_dir || i % 2 == 1) continue;
      auto extent = listed->record_extent(i);
      ASSERT_TRUE(extent.has_value());
      wanted.push_back(i);
      extents.push_back(*extent);
    }
    for (const ByteRange& range : merge_ranges(extents)) fetcher.fetch(range);

    auto partial = Archive::open(fetcher.source());
    ASSERT_TRUE(partial.has_value()) << partial.error().reason;
    for (size_t i : wanted) {
      std::string error;
      EXPECT_EQ(read_entry(*partial, i, &error), read_entry(*whole, i)) << whole->entry(i).name;
      EXPECT_EQ(error, "") << whole->entry(i).name;
    }
  }
}

// A tail shorter than the end records need: the source says which bytes the reader wanted
// (its search window for the end record: the last 22 bytes and the longest comment), and
// with them the directory is found.
TEST(ByteSourceTest, ATailTooShortAsksForWhatIsMissing) {
  const std::string package = test_env::read_file(test_env::fixture("zip/infozip_zip64.zip"));
  const uint64_t size = package.size();
  const uint64_t window = 22 + 0xFFFF;
  ASSERT_GT(size, window);
  Fetcher fetcher(package);
  fetcher.fetch({size - 22 - 20, 22 + 20});  // the end record and the ZIP64 locator only
  ByteSource short_tail = fetcher.source();
  auto offset = central_directory_offset(short_tail);
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(short_tail.missing(), (ByteRange{size - window, window}));
  fetcher.fetch(*short_tail.missing());
  ByteSource whole_tail = fetcher.source();
  offset = central_directory_offset(whole_tail);
  ASSERT_TRUE(offset.has_value()) << offset.error().reason;
  EXPECT_EQ(package.substr(*offset, 4), "PK\x01\x02");
}

// An entry whose record was not fetched fails to read: it never reads as zeros.
TEST(ByteSourceTest, AnEntryNotFetchedFailsToRead) {
  const std::string path = test_env::fixture("zip/python_big_directory.zip");
  Fetcher fetcher(test_env::read_file(path));
  ASSERT_TRUE(fetch_directory(fetcher));
  auto listed = Archive::open(fetcher.source());
  ASSERT_TRUE(listed.has_value()) << listed.error().reason;
  ASSERT_EQ(listed->entry_count(), 300u);
  fetcher.fetch(*listed->record_extent(0));

  auto partial = Archive::open(fetcher.source());
  ASSERT_TRUE(partial.has_value()) << partial.error().reason;
  EXPECT_EQ(read_entry(*partial, 0), "0");
  std::string error;
  EXPECT_EQ(read_entry(*partial, 150, &error), "");
  EXPECT_TRUE(error.ends_with("of the package were not fetched")) << error;
}

}  // namespace
}  // namespace zip
