// Reading ZIP archives: the packages are password-protected ZIP files written by 7-Zip and
// other tools, with any of the methods those tools use (Stored, Deflate, Deflate64, BZip2,
// LZMA, PPMd, XZ, Zstandard) and either traditional PKWARE encryption or WinZip AES.
//
// The reader knows nothing of what an archive is for: it lists the entries and streams one
// entry's plain bytes at a time, with bounded memory whatever the file holds. Entries are
// found through the central directory (ZIP64 included); the data descriptors that streaming
// writers leave after an entry are never needed, since the central directory has the sizes
// and the CRC.
#ifndef VELMORA_ZIP_ARCHIVE_H_
#define VELMORA_ZIP_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "zip/ranges.h"

namespace zip {

enum class ErrorKind {
  Io,           // the file could not be read, or an entry's data failed its checks
  Invalid,      // the archive or entry is malformed, or the password is wrong or missing
  Unsupported,  // a valid feature this reader does not handle
};

struct Error {
  ErrorKind kind = ErrorKind::Invalid;
  std::string reason;  // a short English phrase, e.g. "Could not find EOCD"
};

// ZIP compression method numbers.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodDeflate64 = 9;
inline constexpr uint16_t kMethodBzip2 = 12;
inline constexpr uint16_t kMethodLzma = 14;
inline constexpr uint16_t kMethodZstd = 93;
inline constexpr uint16_t kMethodXz = 95;
inline constexpr uint16_t kMethodPpmd = 98;
inline constexpr uint16_t kMethodAes = 99;

/// One entry, as Archive::entry describes it. Its texts point into the Archive, and stay
/// valid while the Archive lives (moving it is fine).
struct EntryInfo {
  /// The name as UTF-8: taken as is when the entry's UTF-8 flag is set, else from a Unicode
  /// path extra field whose CRC matches the stored name, else decoded from code page 437.
  std::string_view name;
  /// The name ends in '/' or '\'.
  bool is_dir = false;
  /// The name, when it is a safe relative path (see safe_relative_name).
  std::optional<std::string_view> safe_name;
  /// The compression method. For WinZip AES entries this is the method inside the
  /// encryption, not 99 (99 remains only when the AES extra field is missing).
  uint16_t method = 0;
  bool encrypted = false;
  uint64_t compressed_size = 0;  // bytes stored in the archive, encryption overhead included
  uint64_t uncompressed_size = 0;
  uint32_t crc32 = 0;  // 0 for AE-2 entries, which rely on the authentication code instead
};

class Archive;
class ByteSource;  // zip/byte_source.h

/// Streams the plain data of one entry. Move-only. It reads through the Archive it came
/// from, so that Archive must outlive it (moving the Archive is fine).
class EntryReader {
 public:
  struct Impl;
  explicit EntryReader(std::unique_ptr<Impl> impl);
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  /// Fills the start of `buf` with the next plain bytes and says how many; 0 means the
  /// entry has ended and passed its checks (size, CRC-32, AES authentication code). A
  /// failed check, a read failure or corrupt compressed data is an Error of kind Io, also
  /// on every later call. An empty `buf` reads nothing and returns 0.
  std::expected<size_t, Error> read(std::span<uint8_t> buf);

 private:
  std::unique_ptr<Impl> impl_;
};

class Archive {
 public:
  /// Reads the central directory of the archive in `file`, of any size that lies inside
  /// the file. Io when the file can't be read, Invalid when it is no ZIP archive or a
  /// damaged one, Unsupported for split archives. What it keeps in memory is a small record
  /// and the name of each entry.
  static std::expected<Archive, Error> open(platform::File file);
  /// The same from any source (zip/byte_source.h), such as the fetched ranges of a package:
  /// open it with the directory's bytes to learn the entries, and again once the wanted
  /// entries' records are fetched too, so that their layout is checked as well.
  static std::expected<Archive, Error> open(ByteSource source);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  size_t entry_count() const;
  /// The entries in central-directory order, from 0; `index` < entry_count().
  EntryInfo entry(size_t index) const;

  /// Prepares to read an entry: checks its local header, the password (an empty span means
  /// none) and the codec's own header. Fails on a wrong or missing password, an unsupported
  /// method or encryption, or a damaged local header. An unencrypted entry ignores the
  /// password.
  std::expected<EntryReader, Error> open_entry(size_t index, std::span<const uint8_t> password);

  /// The bytes entry `index`'s local record may take, planned from the directory alone
  /// (zip/ranges.h); nullopt when the directory places it past its own start.
  std::optional<ByteRange> record_extent(size_t index) const;

  struct State;

 private:
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// The name when writing it below a target folder cannot leave that folder, else nullopt:
/// no NUL, no drive letter and colon at the start, no leading '/' or '\' (root, UNC or
/// device paths), and no ".." that climbs above the start when walking the components
/// split on both '/' and '\' ("." and empty components don't move). A safe name comes back
/// unchanged ("a/../b.txt" and "./c.txt" stay as they are).
std::optional<std::string> safe_relative_name(std::string_view name);

/// The first component of `name` (split on '/' and '\') that Windows would not write as a
/// file of that name, else nullopt: a device name, in any letter case and with or without
/// an extension (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9, and COM and LPT
/// with the superscript digits ¹ ² ³), a name that ends in a dot or a space (Windows
/// drops those, so "a." and "a" would be one file), or one holding a control character or
/// one of < > : " | ? * (a ":" names a stream of another file). Such an entry cannot be
/// installed as packed: writing "_internal/NUL" on Windows writes to the device and leaves
/// no file, and "tarvion.exe:x" writes into the executable's hidden data.
std::optional<std::string_view> windows_reserved_component(std::string_view name);

}  // namespace zip

#endif  // VELMORA_ZIP_ARCHIVE_H_
