// The signature of the installed package, kept after every installation of a signed build:
// a later package must not be signed earlier, and, with unchanged packages skipped, a start
// can tell from the server's few hundred bytes of signature alone that nothing changed.
#ifndef VELMORA_DRIVER_INSTALLED_SIGNATURE_H_
#define VELMORA_DRIVER_INSTALLED_SIGNATURE_H_

#include <optional>
#include <string>

#include "run/settings.h"

namespace driver {

struct PackageVerdict {
  enum class Kind {
    Unchanged,  // byte for byte the recorded signature, the vendor's, and the exe is there
    Changed,    // anything else: the package is downloaded and checked in full
    Refused,    // signed earlier than the installed package, or undated after a dated one
  };
  Kind kind = Kind::Changed;
  std::string text;  // Unchanged: the comment as shown; Refused: the reason
  /// The signature's trusted comment, when it is the vendor's (its global signature
  /// verifies against the built-in key): what the release says of itself, its stages.
  std::optional<std::string> vendor_comment;
};

/// Judges the server's signature `fetched` against the record in the working folder. A
/// missing, damaged or foreign record counts as "changed", and so does a signature that is
/// not the vendor's (the full check after the download refuses it).
PackageVerdict judge_package_signature(const std::string& fetched, const std::string& exe_path,
                                       const run::UpdaterSettings& settings);

/// Keeps `raw` as the record, after a whole installation. A record that cannot be written is
/// reported; the next start then downloads the package again.
void record_installed_signature(const std::string& raw, const run::UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_INSTALLED_SIGNATURE_H_
