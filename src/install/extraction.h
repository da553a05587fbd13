// The run's step 4 (see driver/run.h): extraction of the package archive into the staging folder.
#ifndef VELMORA_INSTALL_EXTRACTION_H_
#define VELMORA_INSTALL_EXTRACTION_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "zip/archive.h"

namespace install {

/// Why extract_archive stopped. Only the display text reaches the user (and the application,
/// which may look for "i/o error" at its start).
struct ExtractionError {
  enum class Kind {
    Io,           // the archive or an output could not be read or written, or an entry's
                  // data was damaged (decompression, CRC-32, AES authentication)
    Invalid,      // the reader found the archive's structure unreadable
    Unsupported,  // the reader met a feature it lacks, or an entry would not open
    NoSpace,      // the entries would not fit on the disk: `needed` and `available`
    ReservedName,  // an entry Windows cannot write under its name (a device such as NUL,
                   // or a name ending in a dot or a space): `reason` is the entry's name
    Refused,       // an EntryCheck refused a file's contents: `reason` is its text
  };
  Kind kind = Kind::Io;
  std::string reason;                          // for Invalid, Unsupported and ReservedName
  std::optional<platform::SysError> system{};  // Io: the system's failure, when there was one
  uint64_t needed = 0, available = 0;          // NoSpace: bytes

  std::string display() const;
};

/// The reason given for every entry that does not open with the password: a wrong password
/// and an unsupported method look the same to the user.
inline constexpr std::string_view kEntryOpenFailure =
    "Contraseña incorrecta o archivo no soportado";

/// Extracts every entry of the ZIP archive at `archive_path` into the folder `dest`, with
/// `password`. Entries whose names could leave `dest` are skipped silently. Before anything
/// is written, every entry to write must have a name Windows can write as a file
/// (ReservedName otherwise, naming the first that has not), and the declared sizes of the
/// entries to write, plus `reserve_bytes`, must fit in the free space of `dest`'s volume
/// (NoSpace otherwise). Stops at the first failure,
/// leaving what was written so far; the archive is closed in every case.
std::expected<void, ExtractionError> extract_archive(const std::string& archive_path,
                                                     const std::string& dest,
                                                     std::string_view password,
                                                     uint64_t reserve_bytes = 0);
/// The same, reading the archive through `archive`, an open file (read with positioned reads
/// only, so a duplicate handle serves).
std::expected<void, ExtractionError> extract_archive(platform::File archive,
                                                     const std::string& dest,
                                                     std::string_view password,
                                                     uint64_t reserve_bytes = 0);

/// Looks at the contents of each file an extraction writes, as they stream, and may refuse
/// them once the file's last byte has passed.
class EntryCheck {
 public:
  virtual ~EntryCheck() = default;
  /// Entry `index` of the archive begins.
  virtual void begin(size_t index) = 0;
  /// The entry's next plain bytes, as written.
  virtual void update(std::span<const uint8_t> plaintext) = 0;
  /// After the entry's last byte: why its contents are refused, or nothing.
  virtual std::optional<std::string> refusal() = 0;
};

/// Extracts the entries `indices` of `archive`, in that order, into `dest`, with the checks
/// extract_archive makes, applied to those entries alone: each is opened with `password`
/// whatever its name, names Windows cannot write and entries that would not fit are refused
/// before anything is written, and names that would leave `dest` are skipped. With `check`,
/// every file written is also shown to it, and a refusal stops the extraction (Refused).
std::expected<void, ExtractionError> extract_entries(zip::Archive& archive,
                                                     std::span<const size_t> indices,
                                                     const std::string& dest,
                                                     std::string_view password,
                                                     uint64_t reserve_bytes,
                                                     EntryCheck* check = nullptr);

/// The number of direct entries of a folder, files and folders alike; 0 when it cannot be
/// listed.
size_t count_entries(const std::string& folder);

/// Whether anything stands under the staging folder's name: the folder, a file, or a link
/// (even one to nothing; a junction on Windows), which is removed as itself, never what it
/// points to.
bool staging_folder_present(const std::string& staging);

/// An empty staging folder, made afresh: whatever stood under its name goes first (a link
/// itself, never what it points to), so that an extraction never writes into a folder
/// elsewhere or next to an earlier run's leftovers.
std::expected<void, platform::SysError> fresh_staging_folder(const std::string& staging);

/// The run's step 4 (see driver/run.h): extracts `ctx.package_name` into the staging folder, with
/// retries. When every attempt fails the run stops with Postpone, with why; when the staging folder
/// cannot be made, with an error-mode launch. With `held`, the package's file as the download left
/// it open, every attempt reads the archive through that handle rather than the name, so that the
/// bytes extracted are the bytes whose signature was checked; the availability wait still probes
/// the name.
run::StepResult<> extract_package(run::RunContext& ctx, const run::UpdaterSettings& settings,
                                  const platform::File* held = nullptr);

}  // namespace install

#endif  // VELMORA_INSTALL_EXTRACTION_H_
