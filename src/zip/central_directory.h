// Finding and reading the central directory: the end record (with ZIP64), then one record
// per entry. Internal to src/zip.
#ifndef VELMORA_ZIP_CENTRAL_DIRECTORY_H_
#define VELMORA_ZIP_CENTRAL_DIRECTORY_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/archive.h"
#include "zip/byte_source.h"

namespace zip {

/// The WinZip AES extra field of an entry.
struct AesParams {
  uint16_t vendor_version = 0;  // 1 (AE-1: CRC checked too) or 2 (AE-2: CRC field is 0)
  uint8_t strength = 0;         // 1, 2, 3: AES-128, -192, -256
  uint16_t method = 0;          // the compression method inside the encryption
};

/// One entry as the central directory describes it. Kept small: a package may list a
/// hundred thousand entries, and the names live in one block beside the records.
struct EntryRecord {
  uint64_t compressed_size = 0;  // bytes stored in the archive, encryption overhead included
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  const char* name = nullptr;  // the name, decoded to UTF-8, in CentralDirectory::names
  uint32_t name_size = 0;
  uint32_t crc32 = 0;
  uint16_t stored_name_size = 0;  // the name and extra field as this record stores them (a
  uint16_t extra_size = 0;        // local header's may differ)
  uint16_t flags = 0;
  uint16_t header_method = 0;  // the method field as stored: 99 for AES entries
  uint16_t method = 0;         // the method inside the encryption for AES entries
  bool is_dir = false;
  bool safe_name = false;  // the name is a safe relative name
  bool encrypted = false;
  std::optional<AesParams> aes;
};

/// Texts kept side by side in blocks that never move, so that a view of one stays valid
/// while more are added, and growing never copies what is there.
class TextBlocks {
 public:
  static constexpr size_t kBlockSize = 1024 * 1024;
  /// A copy of `text` (at most kBlockSize bytes), valid while this lives.
  std::string_view add(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockSize;  // of the last block
};

struct CentralDirectory {
  uint64_t file_size = 0;
  uint64_t directory_offset = 0;  // where the central directory begins
  std::vector<EntryRecord> entries;
  TextBlocks names;  // every entry's name

  /// What the reader's users see of entry `index`; its texts point into `names`.
  EntryInfo info(size_t index) const;
};

/// Reads the whole central directory, wherever it lies inside the file and however large:
/// it is read in pieces, and what is kept per entry is a fixed record and the name.
std::expected<CentralDirectory, Error> read_central_directory(ByteSource& file);

}  // namespace zip

#endif  // VELMORA_ZIP_CENTRAL_DIRECTORY_H_
