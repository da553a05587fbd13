// The package's manifest: a small text file published beside the package
// (`<package>.manifest`) that says what every entry of the package holds, so that an
// installed file can be told from the packed one without downloading the package.
//
//   velmora-manifest 1
//   package 209715200 <BLAKE2b-512 of the package, 128 hex digits>
//   folder _internal
//   file 1048576 <BLAKE2b-256 of the plaintext, 64 hex digits> _internal/base.dll
//   file 524288 <...> tarvion.exe
//
// The first line names the format and its version. The second binds the manifest to one
// package: its size and the BLAKE2b-512 hash that minisign's signature of the package
// covers. Then one line per entry: a folder, or a file with its plaintext size and hash.
// Fields are separated by one space; the name is the rest of the line, so it may hold
// spaces. Lines end in LF or CRLF, the last one too.
//
// The file comes from the server, so everything about it is bounded and checked before it
// is used: its size, each line's length, the number of entries, every number (decimal
// digits only, no sign, no leading zero, no overflow) and every name (the rules the
// extraction applies to an entry's name, in one spelling only, and no two entries that
// Windows would take for one file). Anything else is refused with a reason.
#ifndef VELMORA_DELTA_MANIFEST_H_
#define VELMORA_DELTA_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/minisign.h"

namespace delta {

/// The first line of every manifest this reader takes.
inline constexpr std::string_view kManifestHeader = "velmora-manifest 1";
/// Bounds of a manifest. 100,000 entries is far above any application's file count (and
/// the bound of a server listing); 8 KiB per line holds a name as deep as any the
/// installation writes; 16 MiB holds the largest manifest that is not a hostile one.
inline constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 8 * 1024;  // without the line's end
inline constexpr size_t kMaxEntries = 100'000;

enum class EntryKind { File, Folder };

struct ManifestEntry {
  EntryKind kind = EntryKind::File;
  /// Components separated by '/', as the package's entry is named (a folder without the
  /// ZIP's trailing '/').
  std::string name;
  uint64_t size = 0;               // plaintext bytes; 0 for a folder
  signing::ContentHash hash{};     // BLAKE2b-256 of the plaintext; zeros for a folder
};

struct Manifest {
  uint64_t package_size = 0;
  signing::FileHash package_hash{};
  std::vector<ManifestEntry> entries;  // in the file's order
};

/// The sum of every file's plaintext size (the parser refuses a manifest where it overflows).
uint64_t plaintext_bytes(const Manifest& manifest);

struct ManifestError {
  /// Spanish, lower-case start, meant to follow "El manifiesto del paquete no es válido: ",
  /// e.g. "línea 7: el tamaño \"012\" no es un número".
  std::string reason;
};

/// Reads a manifest's text, refusing anything that is not exactly the format above.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

/// The text of a manifest, LF line ends (what scripts/publish writes, byte for byte).
std::string write_manifest(const Manifest& manifest);

/// Why `name` cannot be an entry's name in a manifest, or nothing when it can: not empty,
/// UTF-8, components separated by '/' (never '\'), none empty, "." or "..", no control
/// character and none of the characters Windows refuses in a file name (< > : " | ? *),
/// a safe relative name and no component Windows reserves (zip/names.h).
std::optional<std::string> name_problem(std::string_view name);

/// The key under which Windows finds a name: two names with the same key are one file
/// there (letter case does not count).
std::string windows_name_key(std::string_view name);

}  // namespace delta

#endif  // VELMORA_DELTA_MANIFEST_H_
