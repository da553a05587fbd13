// Which of a manifest's entries the installed folder lacks: the road to fetching only the
// files that changed starts here.
#ifndef VELMORA_DELTA_COMPARE_H_
#define VELMORA_DELTA_COMPARE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delta/manifest.h"

namespace delta {

/// When the wanted files add up to more than this share of the package's plaintext, the
/// whole package is the better download: fetching most entries one range at a time costs
/// more round trips than it saves bytes.
inline constexpr uint64_t kFullDownloadPercent = 50;

enum class WantReason {
  Missing,        // nothing of that name
  NotAFile,       // a folder, a link or a device where the file belongs
  NotAFolder,     // a file or a link where the folder belongs
  SizeDiffers,
  HashDiffers,
  Unreadable,     // the file could not be read whole; its contents are unknown
};

struct WantedEntry {
  size_t index = 0;  // into Manifest::entries
  WantReason reason = WantReason::Missing;
};

struct Comparison {
  std::vector<WantedEntry> wanted;  // in the manifest's order
  uint64_t wanted_bytes = 0;        // the wanted files' plaintext sizes added up
  /// The wanted bytes exceed kFullDownloadPercent of the package's plaintext.
  bool take_full_download = false;
};

/// Compares every entry of `manifest` with what stands under `install_folder`. A file is
/// wanted when it is missing, is not a plain file, differs in size, or (only when the size
/// matches) its BLAKE2b-256 differs; a folder is wanted when no folder stands there. Links
/// are never followed, under the folder either: a file reached through a link is wanted,
/// since the installation replaces the link rather than write through it. Names are looked
/// up as the system does (on Windows, in any letter case). Nothing here fails: what cannot
/// be read is wanted.
Comparison compare_with_folder(const Manifest& manifest, const std::string& install_folder);

}  // namespace delta

#endif  // VELMORA_DELTA_COMPARE_H_
