// Finding and reading the central directory: the end record (with ZIP64), then one record
// per entry. Internal to src/zip.
#ifndef VELMORA_ZIP_CENTRAL_DIRECTORY_H_
#define VELMORA_ZIP_CENTRAL_DIRECTORY_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "zip/archive.h"

namespace zip {

/// The largest central directory read. A package lists a few thousand entries (well under
/// 1 MiB of directory); this leaves ample room while keeping the entry list (which holds
/// a few times the directory's size in memory) bounded for any input.
inline constexpr uint64_t kMaxCentralDirectorySize = 16 * 1024 * 1024;

/// The WinZip AES extra field of an entry.
struct AesParams {
  uint16_t vendor_version = 0;  // 1 (AE-1: CRC checked too) or 2 (AE-2: CRC field is 0)
  uint8_t strength = 0;         // 1, 2, 3: AES-128, -192, -256
  uint16_t method = 0;          // the compression method inside the encryption
};

/// One entry as the central directory describes it.
struct EntryRecord {
  EntryInfo info;
  uint16_t flags = 0;
  uint16_t header_method = 0;  // the method field as stored: 99 for AES entries
  uint16_t dos_time = 0;
  uint64_t local_header_offset = 0;
  std::optional<AesParams> aes;
};

struct CentralDirectory {
  uint64_t file_size = 0;
  std::vector<EntryRecord> entries;
};

std::expected<CentralDirectory, Error> read_central_directory(platform::File& file);

}  // namespace zip

#endif  // VELMORA_ZIP_CENTRAL_DIRECTORY_H_
