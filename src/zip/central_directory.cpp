#include "zip/central_directory.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "zip/format.h"
#include "zip/io.h"
#include "zip/names.h"

namespace zip {
namespace {

using format::le16;
using format::le32;
using format::le64;

std::unexpected<Error> invalid(std::string reason) {
  return std::unexpected(Error{ErrorKind::Invalid, std::move(reason)});
}
std::unexpected<Error> unsupported(std::string reason) {
  return std::unexpected(Error{ErrorKind::Unsupported, std::move(reason)});
}

// Where the central directory is, from the end records.
struct EndRecord {
  uint64_t end_offset = 0;  // where the directory must end: the first end record
  uint64_t entry_count = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
};

constexpr size_t kMaxCommentSize = 0xFFFF;

// The end record sits at the end of the file, followed only by its comment (up to 64 KiB).
// The candidate whose comment reaches exactly to the end of the file is preferred; a
// signature inside a comment would not reach that far.
std::expected<uint64_t, Error> find_end_record(ByteSource& file, uint64_t file_size) {
  if (file_size < format::kEndSize) return invalid("Could not find EOCD");
  size_t tail_size =
      static_cast<size_t>(std::min<uint64_t>(file_size, format::kEndSize + kMaxCommentSize));
  uint64_t tail_offset = file_size - tail_size;
  std::vector<uint8_t> tail(tail_size);
  if (auto r = read_exact_at(file, tail_offset, tail); !r) return std::unexpected(r.error());
  std::optional<size_t> fitting;
  for (size_t pos = tail_size - format::kEndSize + 1; pos-- > 0;) {
    if (le32(&tail[pos]) != format::kEndSignature) continue;
    size_t end = pos + format::kEndSize + le16(&tail[pos + 20]);
    if (end == tail_size) return tail_offset + pos;
    if (end < tail_size && !fitting) fitting = pos;  // trailing bytes after the comment
  }
  if (fitting) return tail_offset + *fitting;
  return invalid("Could not find EOCD");
}

std::expected<EndRecord, Error> read_end_records(ByteSource& file, uint64_t file_size) {
  auto eocd_offset = find_end_record(file, file_size);
  if (!eocd_offset) return std::unexpected(eocd_offset.error());
  uint8_t eocd[format::kEndSize];
  if (auto r = read_exact_at(file, *eocd_offset, eocd); !r) return std::unexpected(r.error());

  EndRecord end;
  end.end_offset = *eocd_offset;
  uint32_t disk = le16(eocd + 4);
  uint32_t cd_disk = le16(eocd + 6);
  uint64_t disk_entries = le16(eocd + 8);
  end.entry_count = le16(eocd + 10);
  end.cd_size = le32(eocd + 12);
  end.cd_offset = le32(eocd + 16);

  // A ZIP64 locator just before the end record points at the ZIP64 end record, which has
  // the full-width values (the 16- and 32-bit ones are then usually all ones).
  if (*eocd_offset >= format::kZip64LocatorSize) {
    uint8_t locator[format::kZip64LocatorSize];
    uint64_t locator_offset = *eocd_offset - format::kZip64LocatorSize;
    if (auto r = read_exact_at(file, locator_offset, locator); !r) {
      return std::unexpected(r.error());
    }
    if (le32(locator) == format::kZip64LocatorSignature) {
      if (le32(locator + 16) > 1) return unsupported("Split archives are not supported");
      uint64_t record_offset = le64(locator + 8);
      if (record_offset > locator_offset ||
          locator_offset - record_offset < format::kZip64EndSize) {
        return invalid("Invalid ZIP64 end of central directory");
      }
      uint8_t record[format::kZip64EndSize];
      if (auto r = read_exact_at(file, record_offset, record); !r) {
        return std::unexpected(r.error());
      }
      if (le32(record) != format::kZip64EndSignature) {
        return invalid("Invalid ZIP64 end of central directory");
      }
      end.end_offset = record_offset;
      disk = le32(record + 16);
      cd_disk = le32(record + 20);
      disk_entries = le64(record + 24);
      end.entry_count = le64(record + 32);
      end.cd_size = le64(record + 40);
      end.cd_offset = le64(record + 48);
    }
  }
  if (disk != 0 || cd_disk != 0 || disk_entries != end.entry_count) {
    return unsupported("Split archives are not supported");
  }
  if (end.cd_offset > end.end_offset || end.cd_size > end.end_offset - end.cd_offset) {
    return invalid("Central directory outside the file");
  }
  if (end.entry_count > end.cd_size / format::kCentralHeaderSize) {
    return invalid("Entry count does not fit the central directory");
  }
  return end;
}

// Reads the values that did not fit their header fields from the ZIP64 extra field. Only
// the fields that are all ones in the header are present, in this order.
std::expected<void, Error> apply_zip64_extra(std::span<const uint8_t> extra, uint32_t usize32,
                                             uint32_t csize32, uint32_t offset32,
                                             EntryRecord& record) {
  bool need_usize = usize32 == 0xFFFFFFFF;
  bool need_csize = csize32 == 0xFFFFFFFF;
  bool need_offset = offset32 == 0xFFFFFFFF;
  if (!need_usize && !need_csize && !need_offset) return {};
  auto field = format::find_extra(extra, format::kExtraZip64);
  if (!field) return invalid("Missing ZIP64 extra field");
  size_t pos = 0;
  auto next = [&](uint64_t& value) -> bool {
    if (field->size() - pos < 8) return false;
    value = le64(field->data() + pos);
    pos += 8;
    return true;
  };
  if ((need_usize && !next(record.uncompressed_size)) ||
      (need_csize && !next(record.compressed_size)) ||
      (need_offset && !next(record.local_header_offset))) {
    return invalid("Invalid ZIP64 extra field");
  }
  return {};
}

// The central directory, read front to back in pieces. A record is at most 46 bytes plus
// three 16-bit lengths, so one piece always holds a whole record; nothing larger than the
// piece is ever allocated, however large the directory says it is.
class DirectoryStream {
 public:
  static constexpr size_t kPieceSize = 256 * 1024;
  static_assert(kPieceSize >= format::kCentralHeaderSize + 3 * 0xFFFF);

  DirectoryStream(ByteSource& file, uint64_t offset, uint64_t size)
      : file_(file), next_(offset), unread_(size), piece_(kPieceSize) {}

  // The next `n` bytes (n <= kPieceSize), without consuming them; nullopt when the
  // directory ends first.
  std::expected<std::optional<std::span<const uint8_t>>, Error> peek(size_t n) {
    if (len_ - pos_ < n) {
      std::memmove(piece_.data(), piece_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      size_t more = static_cast<size_t>(std::min<uint64_t>(piece_.size() - len_, unread_));
      if (more > 0) {
        if (auto r = read_exact_at(file_, next_, std::span(piece_).subspan(len_, more)); !r) {
          return std::unexpected(r.error());
        }
        next_ += more;
        unread_ -= more;
        len_ += more;
      }
      if (len_ < n) return std::nullopt;
    }
    return std::span<const uint8_t>(piece_).subspan(pos_, n);
  }
  void consume(size_t n) { pos_ += n; }

 private:
  ByteSource& file_;
  uint64_t next_;
  uint64_t unread_;
  std::vector<uint8_t> piece_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::expected<void, Error> read_entry(DirectoryStream& stream, CentralDirectory& directory) {
  auto fixed = stream.peek(format::kCentralHeaderSize);
  if (!fixed) return std::unexpected(fixed.error());
  if (!*fixed) return invalid("Truncated central directory");
  const uint8_t* h = (*fixed)->data();
  if (le32(h) != format::kCentralHeaderSignature) return invalid("Invalid central directory entry");
  size_t name_size = le16(h + 28);
  size_t extra_size = le16(h + 30);
  size_t comment_size = le16(h + 32);
  size_t record_size = format::kCentralHeaderSize + name_size + extra_size + comment_size;
  auto whole = stream.peek(record_size);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return invalid("Truncated central directory");
  std::span<const uint8_t> bytes = **whole;
  h = bytes.data();

  EntryRecord record;
  record.flags = le16(h + 8);
  record.header_method = le16(h + 10);
  record.crc32 = le32(h + 16);
  uint32_t csize32 = le32(h + 20);
  uint32_t usize32 = le32(h + 24);
  uint32_t offset32 = le32(h + 42);
  record.compressed_size = csize32;
  record.uncompressed_size = usize32;
  record.local_header_offset = offset32;
  record.stored_name_size = static_cast<uint16_t>(name_size);
  record.extra_size = static_cast<uint16_t>(extra_size);

  std::string_view raw_name(reinterpret_cast<const char*>(h + format::kCentralHeaderSize),
                            name_size);
  auto extra = bytes.subspan(format::kCentralHeaderSize + name_size, extra_size);
  if (auto r = apply_zip64_extra(extra, usize32, csize32, offset32, record); !r) {
    return std::unexpected(r.error());
  }

  std::string name = decode_entry_name(raw_name, (record.flags & format::kFlagUtf8) != 0, extra);
  record.is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
  record.safe_name = is_safe_relative_name(name);
  record.encrypted = (record.flags & format::kFlagEncrypted) != 0;
  record.method = record.header_method;
  if (record.header_method == kMethodAes) {
    auto field = format::find_extra(extra, format::kExtraAes);
    if (field && field->size() >= 7) {
      record.aes = AesParams{.vendor_version = le16(field->data()),
                             .strength = (*field)[4],
                             .method = le16(field->data() + 5)};
      record.method = record.aes->method;
    }
  }
  std::string_view kept = directory.names.add(name);
  record.name = kept.data();
  record.name_size = static_cast<uint32_t>(kept.size());
  directory.entries.push_back(record);
  stream.consume(record_size);
  return {};
}

// Refuses entries whose stored bytes share space with one another or with the central
// directory. Real writers never do that; an archive that does can make a few bytes stand for
// any number of huge entries (a "bomb" of entries all pointing at one), which would fill the
// disk long before the archive's own size suggests. An entry spans its local header and its
// stored data. Entries without a local header where the directory says, or whose data would
// run past the end of the file, are left to fail on their own when opened.
std::expected<void, Error> check_layout(ByteSource& file, uint64_t file_size,
                                        const std::vector<EntryRecord>& entries,
                                        uint64_t cd_offset) {
  struct Span {
    uint64_t begin, end;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (const EntryRecord& record : entries) {
    uint64_t begin = record.local_header_offset;
    uint8_t local[format::kLocalHeaderSize];
    if (begin > file_size || file_size - begin < sizeof local ||
        !read_exact_at(file, begin, local) || le32(local) != format::kLocalHeaderSignature)
      continue;
    uint64_t length = sizeof local + static_cast<uint64_t>(le16(local + 26)) + le16(local + 28);
    uint64_t room = file_size - begin;
    if (length > room || record.compressed_size > room - length) continue;
    spans.push_back({begin, begin + length + record.compressed_size});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && spans[i].begin < spans[i - 1].end) return invalid("Overlapping entries");
    if (spans[i].end > cd_offset) return invalid("Entry data overlaps the central directory");
  }
  return {};
}

}  // namespace

std::string_view TextBlocks::add(std::string_view text) {
  if (text.empty()) return {};
  if (blocks_.empty() || kBlockSize - used_ < text.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return std::string_view(at, text.size());
}

EntryInfo CentralDirectory::info(size_t index) const {
  const EntryRecord& record = entries.at(index);
  EntryInfo info;
  info.name = std::string_view(record.name, record.name_size);
  info.is_dir = record.is_dir;
  if (record.safe_name) info.safe_name = info.name;
  info.method = record.method;
  info.encrypted = record.encrypted;
  info.compressed_size = record.compressed_size;
  info.uncompressed_size = record.uncompressed_size;
  info.crc32 = record.crc32;
  return info;
}

std::expected<uint64_t, Error> central_directory_offset(ByteSource& source) {
  auto size = source.size();
  if (!size) return std::unexpected(size.error());
  auto end = read_end_records(source, *size);
  if (!end) return std::unexpected(end.error());
  return end->cd_offset;
}

std::expected<CentralDirectory, Error> read_central_directory(ByteSource& file) {
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  auto end = read_end_records(file, *size);
  if (!end) return std::unexpected(end.error());

  // The directory lies inside the file and holds at least one fixed header per entry (both
  // checked above), so the records reserved here are backed by bytes of the file. Past a
  // million, the list grows with the records actually read instead: a huge file whose
  // directory is garbage then fails at its first record without having taken the memory.
  constexpr uint64_t kMaxReservedEntries = 1 << 20;
  CentralDirectory result;
  result.file_size = *size;
  result.directory_offset = end->cd_offset;
  result.entries.reserve(static_cast<size_t>(std::min(end->entry_count, kMaxReservedEntries)));
  DirectoryStream stream(file, end->cd_offset, end->cd_size);
  for (uint64_t i = 0; i < end->entry_count; ++i) {
    if (auto r = read_entry(stream, result); !r) return std::unexpected(r.error());
  }
  if (auto laid_out = check_layout(file, *size, result.entries, end->cd_offset); !laid_out)
    return std::unexpected(laid_out.error());
  return result;
}

}  // namespace zip
