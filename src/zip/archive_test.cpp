/*
 * Tests reading ZIP archives end to end, from opening a file to the last byte of an entry. The
 * helpers build on each other: open_archive opens a fixture, read_entry opens one entry and drains
 * it with read_all, and expect_archive_matches_sources does this for a whole archive and compares
 * names, contents, sizes and CRCs with the source files. The failure tests compare the error kind
 * and usually the exact reason, so a changed message in the reader shows up here.
 */
#include "zip/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "zip/checksum.h"

// Archives made by tests/fixtures/zip.sh (real tools) and zip_craft.py (what no tool makes).
namespace zip {
namespace {

// One password serves the encrypted fixtures read here. Archives without encryption are given it
// as well, since plain entries ignore it.
const std::string kPassword = "417";

// The span points into `s`, so the string must outlive its use. A temporary built from a literal
// lasts until the end of the full expression.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string fixture(const std::string& name) {
  return test_env::fixture("zip/" + name);
}

// A file that cannot be opened comes back as an Io error, so callers handle one error type for
// both steps.
std::expected<Archive, Error> open_archive(const std::string& name) {
  auto file = platform::open_for_read(fixture(name));
  if (!file) return std::unexpected(Error{ErrorKind::Io, file.error().text()});
  return Archive::open(std::move(*file));
}

// Stops on an error or on a read of 0, which for a non-empty buffer means that the entry ended and
// passed its checks. `chunk` must not be 0: an empty buffer reads 0 bytes, and the empty result
// would look like success.
std::expected<std::string, Error> read_all(EntryReader& reader, size_t chunk = 65536) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Errors from opening the entry and from reading it come back alike, so a test that must tell the
// two stages apart calls open_entry itself.
std::expected<std::string, Error> read_entry(Archive& archive, size_t index,
                                             const std::string& password, size_t chunk = 65536) {
  auto reader = archive.open_entry(index, bytes(password));
  if (!reader) return std::unexpected(reader.error());
  return read_all(*reader, chunk);
}

// Searches for the exact name; the first of several equal names wins. Several tests dereference
// the result directly and so rely on the fixture holding that name.
std::optional<size_t> find(const Archive& archive, const std::string& name) {
  for (size_t i = 0; i < archive.entry_count(); ++i) {
    if (archive.entry(i).name == name) return i;
  }
  return std::nullopt;
}

// Copies the names, since EntryInfo::name only points into the archive.
std::vector<std::string> names(const Archive& archive) {
  std::vector<std::string> out;
  for (size_t i = 0; i < archive.entry_count(); ++i) out.emplace_back(archive.entry(i).name);
  return out;
}

std::string source(const std::string& name) {
  return test_env::read_file(fixture("src/" + name));
}

// Reads every entry of an archive made from src/ and compares it with the source file
// (`renamed` maps entry names to other source files) and with what the directory says.
void expect_archive_matches_sources(const std::string& archive_name,
                                    std::vector<std::string> expected_names,
                                    std::map<std::string, std::string> renamed = {}) {
  SCOPED_TRACE(archive_name);
  auto archive = open_archive(archive_name);
  // A failed ASSERT returns from this helper only, so a caller's loop goes on with its next
  // archive.
  ASSERT_TRUE(archive.has_value()) << archive.error().reason;
  auto listed = names(*archive);
  // With both lists sorted, the order of entries does not matter, while a missing, extra or
  // repeated name still fails.
  std::sort(listed.begin(), listed.end());
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(listed, expected_names);
  for (size_t i = 0; i < archive->entry_count(); ++i) {
    const EntryInfo info = archive->entry(i);
    SCOPED_TRACE(info.name);
    // This compares an optional with a plain view, so a missing safe_name fails just as a changed
    // one does.
    EXPECT_EQ(info.safe_name, info.name);
    auto content = read_entry(*archive, i, kPassword);
    ASSERT_TRUE(content.has_value()) << content.error().reason;
    if (info.is_dir) {
      // A directory entry must still open and read to its end without data; there is no source
      // file to compare it with.
      EXPECT_EQ(*content, "");
      continue;
    }
    auto it = renamed.find(std::string(info.name));
    std::string expected = source(it == renamed.end() ? std::string(info.name) : it->second);
    // EXPECT_TRUE, unlike EXPECT_EQ, does not print both whole contents when they differ.
    EXPECT_TRUE(*content == expected) << "content differs";
    EXPECT_EQ(info.uncompressed_size, expected.size());
    // A CRC of 0 is passed over only for encrypted entries. A plain empty file also has CRC-32 0,
    // and that one is still compared.
    if (info.crc32 != 0 || !info.encrypted) {  // AE-2 entries store 0
      EXPECT_EQ(info.crc32, crc32_update(0, bytes(expected)));
    }
  }
}

struct Method {
  const char* name;
  uint16_t number;
};
// The names are spelled as in the fixture files: "lzma" with "aes256" gives 7z_lzma_aes256.zip.
// The number is what EntryInfo::method must report, under AES too.
constexpr Method k7ZipMethods[] = {
    {"copy", kMethodStored}, {"deflate", kMethodDeflate}, {"deflate64", kMethodDeflate64},
    {"bzip2", kMethodBzip2}, {"lzma", kMethodLzma},       {"ppmd", kMethodPpmd},
    {"xz", kMethodXz}};
constexpr const char* k7ZipEncryptions[] = {"none", "zipcrypto", "aes128", "aes256"};
const std::vector<std::string> k7ZipNames = {"data.txt", "small.txt", "empty.txt", "sub/",
                                             "sub/table.csv"};

TEST(ZipArchive, ReadsEveryMethodAndEncryptionThat7ZipWrites) {
  VELMORA_REQUIRE_FIXTURES();
  for (const Method& method : k7ZipMethods) {
    for (const char* encryption : k7ZipEncryptions) {
      std::string name = std::string("7z_") + method.name + "_" + encryption + ".zip";
      SCOPED_TRACE(name);
      auto archive = open_archive(name);
      ASSERT_TRUE(archive.has_value()) << archive.error().reason;
      auto data = find(*archive, "data.txt");
      ASSERT_TRUE(data.has_value());
      const EntryInfo info = archive->entry(*data);
      EXPECT_EQ(info.method, method.number);
      EXPECT_EQ(info.encrypted, std::string(encryption) != "none");
      expect_archive_matches_sources(name, k7ZipNames);
    }
  }
}

TEST(ZipArchive, ReadsArchivesOfOtherTools) {
  VELMORA_REQUIRE_FIXTURES();
  const struct {
    std::string archive;
    std::vector<std::string> names;
  } cases[] = {
      // Info-ZIP: traditional encryption, forced ZIP64 fields, data descriptors on a pipe.
      {"infozip_traditional.zip", k7ZipNames},
      {"infozip_zip64.zip", {"data.txt", "small.txt", "sub/", "sub/table.csv"}},
      {"infozip_stream.zip", {"data.txt", "small.txt"}},
      // Sizes and offsets only in ZIP64 extra fields, behind ZIP64 end records.
      {"crafted_zip64.zip", {"small.txt", "data.txt", "empty.txt"}},
      // bsdtar: data descriptors everywhere; its AES writes AE-1 (CRC kept) and AE-2.
      {"bsdtar_plain.zip", k7ZipNames},
      {"bsdtar_zipcrypto.zip", {"data.txt", "small.txt", "empty.txt"}},
      {"bsdtar_aes256.zip", {"data.txt", "small.txt"}},
      {"python_lzma.zip", {"data.txt", "small.txt"}},
      {"python_bzip2.zip", {"data.txt", "small.txt"}},
      {"python_comment.zip", {"small.txt"}},
      {"7z_deflate_aes192.zip", {"data.txt", "small.txt"}},
      // Zstandard, also as several frames and inside AES (AE-2 and AE-1).
      {"crafted_zstd.zip", {"data.txt", "frames.txt", "small.txt", "empty.txt"}},
      {"crafted_zstd_aes.zip", {"data.txt", "small.txt"}},
  };
  for (const auto& c : cases) {
    // The mapping says that frames.txt holds the content of data.txt; it has no effect on archives
    // without that entry.
    expect_archive_matches_sources(c.archive, c.names, {{"frames.txt", "data.txt"}});
  }
}

TEST(ZipArchive, ReadsInPiecesOfAnySize) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string expected = source("data.txt");
  for (const char* name :
       {"7z_lzma_aes256.zip", "7z_bzip2_zipcrypto.zip", "crafted_zstd.zip", "bsdtar_aes256.zip"}) {
    auto archive = open_archive(name);
    ASSERT_TRUE(archive.has_value()) << name;
    // The reader must be able to stop and resume anywhere: chunk 1 takes one call per byte, while
    // 1 << 20 offers a whole megabyte at once, and both must give the same text.
    for (size_t chunk : {1, 7, 4096, 1 << 20}) {
      auto content = read_entry(*archive, *find(*archive, "data.txt"), kPassword, chunk);
      ASSERT_TRUE(content.has_value()) << name << " " << chunk << ": " << content.error().reason;
      EXPECT_TRUE(*content == expected) << name << " " << chunk;
    }
  }
}

// A wrong password fails. The check value in the encryption header is one byte
// (ZipCrypto) or two (AES), so a wrong password may pass it by chance; the data's CRC or
// authentication code then fails the read.
TEST(ZipArchive, WrongPasswordFails) {
  VELMORA_REQUIRE_FIXTURES();
  std::vector<std::string> archives = {"infozip_traditional.zip", "infozip_stream.zip",
                                       "bsdtar_zipcrypto.zip", "bsdtar_aes256.zip",
                                       "crafted_zstd_aes.zip"};
  // Adds 7 methods times 3 encryptions, 21 archives, to the five above.
  for (const Method& method : k7ZipMethods) {
    for (const char* encryption : {"zipcrypto", "aes128", "aes256"}) {
      archives.push_back(std::string("7z_") + method.name + "_" + encryption + ".zip");
    }
  }
  for (const auto& name : archives) {
    auto archive = open_archive(name);
    ASSERT_TRUE(archive.has_value()) << name;
    for (const std::string entry : {"data.txt", "small.txt"}) {
      // Either stage may fail here, the open or the read, because a chance match of the check
      // value only moves the failure to the read.
      auto content = read_entry(*archive, *find(*archive, entry), "418");
      EXPECT_FALSE(content.has_value()) << name << " " << entry;
    }
  }
  // With a fixed salt the verifier decides, at open.
  auto archive = open_archive("crafted_zstd_aes.zip");
  ASSERT_TRUE(archive.has_value());
  auto reader = archive->open_entry(0, bytes("418"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind, ErrorKind::Invalid);
  EXPECT_EQ(reader.error().reason, "Wrong password");
}

TEST(ZipArchive, EncryptedEntryNeedsAPasswordAndPlainOneIgnoresIt) {
  VELMORA_REQUIRE_FIXTURES();
  for (const char* name : {"7z_deflate_zipcrypto.zip", "7z_deflate_aes256.zip"}) {
    auto archive = open_archive(name);
    ASSERT_TRUE(archive.has_value()) << name;
    // An empty span stands for no password. The refusal must come at open, before any data is
    // read.
    auto reader = archive->open_entry(*find(*archive, "data.txt"), {});
    ASSERT_FALSE(reader.has_value()) << name;
    EXPECT_EQ(reader.error().kind, ErrorKind::Invalid) << name;
  }
  auto archive = open_archive("7z_deflate_none.zip");
  ASSERT_TRUE(archive.has_value());
  auto content = read_entry(*archive, *find(*archive, "data.txt"), kPassword);
  ASSERT_TRUE(content.has_value()) << content.error().reason;
  EXPECT_TRUE(*content == source("data.txt"));
}

TEST(ZipArchive, EntriesFailingTheirChecks) {
  VELMORA_REQUIRE_FIXTURES();
  auto archive = open_archive("crafted_bad_entries.zip");
  ASSERT_TRUE(archive.has_value()) << archive.error().reason;
  // Open marks failures that open_entry must report; Read marks those that appear only while data
  // is streamed, after a successful open.
  enum Stage { Open, Read };
  const struct {
    std::string entry;
    Stage stage;
    ErrorKind kind;
    std::string reason;
  } cases[] = {
      {"crc.txt", Read, ErrorKind::Io, "CRC-32 mismatch"},
      {"short.txt", Read, ErrorKind::Io, "Entry data shorter than its recorded size"},
      {"long.txt", Read, ErrorKind::Io, "Entry data longer than its recorded size"},
      {"corrupt.txt", Read, ErrorKind::Io, "Corrupt Deflate data"},
      {"cut.txt", Read, ErrorKind::Io, "Compressed data ends early"},
      {"tampered_aes.txt", Read, ErrorKind::Io, "AES authentication code mismatch"},
      {"outside.txt", Open, ErrorKind::Invalid, "Entry data outside the file"},
      {"bad_local.txt", Open, ErrorKind::Invalid, "Invalid local header"},
      {"method.txt", Open, ErrorKind::Unsupported, "Unsupported compression method 7"},
      {"strong.txt", Open, ErrorKind::Unsupported, "Unsupported encryption"},
      {"aes_no_extra.txt", Open, ErrorKind::Invalid, "Missing AES extra field"},
  };
  // Equal counts keep the fixture and the table in step: an entry added to the archive without a
  // case here fails the test.
  ASSERT_EQ(archive->entry_count(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto index = find(*archive, c.entry);
    ASSERT_TRUE(index.has_value());
    auto reader = archive->open_entry(*index, bytes(kPassword));
    if (c.stage == Open) {
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(reader.error().kind, c.kind);
      EXPECT_EQ(reader.error().reason, c.reason);
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << reader.error().reason;
    auto content = read_all(*reader, 4096);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().kind, c.kind);
    EXPECT_EQ(content.error().reason, c.reason);
    // The failure stays: a caller that reads on gets it again, never more data.
    uint8_t buf[16];
    auto again = reader->read(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().reason, c.reason);
  }
}

// These faults must be found by Archive::open itself, so that no entry can be listed or read.
// Comparing the reason as well as the kind shows that the intended check fired and not another
// one.
TEST(ZipArchive, DamagedArchivesDoNotOpen) {
  VELMORA_REQUIRE_FIXTURES();
  const struct {
    std::string file;
    ErrorKind kind;
    std::string reason;
  } cases[] = {
      {"crafted_empty_file.bin", ErrorKind::Invalid, "Could not find EOCD"},
      {"crafted_not_zip.bin", ErrorKind::Invalid, "Could not find EOCD"},
      {"crafted_truncated.zip", ErrorKind::Invalid, "Could not find EOCD"},
      {"crafted_cd_outside.zip", ErrorKind::Invalid, "Central directory outside the file"},
      {"crafted_count_too_big.zip", ErrorKind::Invalid,
       "Entry count does not fit the central directory"},
      {"crafted_cd_garbage.zip", ErrorKind::Invalid, "Invalid central directory entry"},
      {"crafted_zip64_bad.zip", ErrorKind::Invalid, "Invalid ZIP64 end of central directory"},
      {"crafted_split.zip", ErrorKind::Unsupported, "Split archives are not supported"},
      // Entries sharing their bytes: a few bytes could stand for any number of huge entries.
      {"crafted_overlap_bomb.zip", ErrorKind::Invalid, "Overlapping entries"},
      {"crafted_overlaps_cd.zip", ErrorKind::Invalid, "Entry data overlaps the central directory"},
      // However large, a directory inside the file is read, and judged by what it holds.
      {"crafted_cd_oversized.zip", ErrorKind::Invalid, "Invalid central directory entry"},
  };
  for (const auto& c : cases) {
    auto archive = open_archive(c.file);
    ASSERT_FALSE(archive.has_value()) << c.file;
    EXPECT_EQ(archive.error().kind, c.kind) << c.file;
    EXPECT_EQ(archive.error().reason, c.reason) << c.file;
  }
}

TEST(ZipArchive, ReadsACentralDirectoryOfManyMegabytes) {
  VELMORA_REQUIRE_FIXTURES();
  auto archive = open_archive("python_big_directory.zip");
  ASSERT_TRUE(archive.has_value()) << archive.error().reason;
  ASSERT_EQ(archive->entry_count(), 300u);
  for (size_t i = 0; i < archive->entry_count(); ++i) {
    // Rebuilds the expected name from a three-digit index and i * 7 % 250 letters 'n'. For entry
    // 40 that is "d040/", then 280 % 250 = 30 letters, then ".txt"; entry 0 has no letters at all.
    std::string name = "d" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) +
                       "/" + std::string(i * 7 % 250, 'n') + ".txt";
    ASSERT_EQ(archive->entry(i).name, name);
    auto reader = archive->open_entry(i, {});
    ASSERT_TRUE(reader.has_value()) << name;
    auto content = read_all(*reader);
    ASSERT_TRUE(content.has_value()) << name;
    // Each entry holds its own index as text, so a record that led to another entry's data would
    // be noticed.
    EXPECT_EQ(*content, std::to_string(i));
  }
}

TEST(ZipArchive, UnreadableFileIsAnIoError) {
  // A default-constructed File has no file open, so this test needs no fixture.
  auto archive = Archive::open(platform::File());
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().kind, ErrorKind::Io);
}

TEST(ZipArchive, EmptyArchiveHasNoEntries) {
  VELMORA_REQUIRE_FIXTURES();
  auto archive = open_archive("python_empty.zip");
  ASSERT_TRUE(archive.has_value()) << archive.error().reason;
  EXPECT_EQ(archive->entry_count(), 0u);
  // Index 0 equals entry_count() here, the smallest index out of range.
  auto reader = archive->open_entry(0, bytes(kPassword));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind, ErrorKind::Invalid);
}

// Safety depends on where the walk through the components goes: "ok/../fine.txt" goes down one
// level and back to the start, so it stays inside, while "a/b/../../../x.txt" goes down two and up
// three.
TEST(ZipArchive, DecodesNamesAndJudgesTheirSafety) {
  VELMORA_REQUIRE_FIXTURES();
  using namespace std::string_literals;
  // The s suffix on the name with a NUL keeps the bytes after it; a plain literal turned into a
  // std::string would end there.
  const struct {
    std::string archive;
    std::vector<std::pair<std::string, bool>> entries;  // name, safe, in directory order
  } cases[] = {
      // Code page 437 without the UTF-8 flag; UTF-8 with it.
      {"python_names.zip",
       {{"Grüße/Ñandú.txt", true}, {"αß£½░.txt", true}, {"Ελληνικά/日本.txt", true}}},
      // The Unicode path field when its CRC matches the stored name; never over UTF-8.
      {"crafted_unicode_path.zip", {{"café.txt", true}, {"oldü.txt", true}, {"naïve.txt", true}}},
      {"crafted_names.zip",
       {{"../x.txt", false},
        {"\\x.txt", false},
        {"/x.txt", false},
        {"C:\\x.txt", false},
        {"c:x.txt", false},
        {"a/../../x.txt", false},
        {"a\\..\\..\\x.txt", false},
        {"//server/share/x.txt", false},
        {"a/b/../../../x.txt", false},
        {"ok/../fine.txt", true},
        {"./dot.txt", true},
        {"a//b.txt", true},
        {"dir\\", true},
        {"a\0b.txt"s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto archive = open_archive(c.archive);
    ASSERT_TRUE(archive.has_value()) << archive.error().reason;
    ASSERT_EQ(archive->entry_count(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const auto& [name, safe] = c.entries[i];
      const EntryInfo info = archive->entry(i);
      EXPECT_EQ(info.name, name);
      EXPECT_EQ(info.safe_name.has_value(), safe) << name;
      // Either separator at the end marks a directory, so "dir\" counts as one. back() needs a
      // non-empty name, which each case has.
      EXPECT_EQ(info.is_dir, name.back() == '/' || name.back() == '\\') << name;
    }
  }
}

TEST(ZipArchive, ReaderKeepsWorkingWhenTheArchiveIsMoved) {
  VELMORA_REQUIRE_FIXTURES();
  auto archive = open_archive("7z_deflate_aes256.zip");
  ASSERT_TRUE(archive.has_value());
  auto reader = archive->open_entry(*find(*archive, "data.txt"), bytes(kPassword));
  ASSERT_TRUE(reader.has_value()) << reader.error().reason;
  // The reader was made before the move and must still find the file, which sits in the
  // heap-allocated State and does not change its address. `moved` now owns that State, so it has
  // to stay in scope while the reader is used.
  Archive moved = std::move(*archive);
  auto content = read_all(*reader);
  ASSERT_TRUE(content.has_value()) << content.error().reason;
  EXPECT_TRUE(*content == source("data.txt"));
  EXPECT_EQ(moved.entry_count(), k7ZipNames.size());
}

}  // namespace
}  // namespace zip
