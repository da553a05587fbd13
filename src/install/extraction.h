// Extraction of the package archive into the staging folder. The phase itself,
// extract_package, is declared with the other steps in install/install_steps.h.
#ifndef VELMORA_INSTALL_EXTRACTION_H_
#define VELMORA_INSTALL_EXTRACTION_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

/// Why extract_archive stopped. Only the display text reaches the user; the underlying
/// system error of an i/o failure is deliberately not part of it.
struct ExtractionError {
  enum class Kind {
    Io,           // the archive or an output could not be read or written, or an entry's
                  // data was damaged (decompression, CRC-32, AES authentication)
    Invalid,      // the reader found the archive's structure unreadable
    Unsupported,  // the reader met a feature it lacks, or an entry would not open
  };
  Kind kind = Kind::Io;
  std::string reason;  // for Invalid and Unsupported

  std::string display() const;
};

/// The reason given for every entry that does not open with the password: a wrong password
/// and an unsupported method look the same to the user.
inline constexpr std::string_view kEntryOpenFailure =
    "Contraseña incorrecta o archivo no soportado";

/// Extracts every entry of the ZIP archive at `archive_path` into the folder `dest`, with
/// `password`. Entries whose names could leave `dest` are skipped silently. Stops at the
/// first failure, leaving what was written so far; the archive is closed in every case.
std::expected<void, ExtractionError> extract_archive(const std::string& archive_path,
                                                     const std::string& dest,
                                                     std::string_view password);

/// The number of direct entries of a folder, files and folders alike; 0 when it cannot be
/// listed.
size_t count_entries(const std::string& folder);

#endif  // VELMORA_INSTALL_EXTRACTION_H_
