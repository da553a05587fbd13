// The signature of the installed package, kept so that a start can tell, from the server's
// few hundred bytes of signature alone, that the package has not changed since.
#ifndef VELMORA_DRIVER_INSTALLED_SIGNATURE_H_
#define VELMORA_DRIVER_INSTALLED_SIGNATURE_H_

#include <string>

#include "driver/settings.h"

namespace driver {

struct PackageVerdict {
  enum class Kind {
    Unchanged,  // byte for byte the recorded signature, the vendor's, and the exe is there
    Changed,    // anything else: the package is downloaded and checked in full
    Older,      // signed earlier than the installed package: refused
  };
  Kind kind = Kind::Changed;
  std::string text;  // Unchanged: the printable trusted comment; Older: the reason
};

/// Judges the server's signature `fetched` against the record in the working folder. A
/// missing, damaged or foreign record counts as "changed", and so does a signature that is
/// not the vendor's (the full check after the download refuses it). Signing times are
/// compared only when both comments carry minisign's "timestamp:".
PackageVerdict judge_package_signature(const std::string& fetched, const std::string& exe_path,
                                       const UpdaterSettings& settings);

/// Keeps `raw` as the record, after a whole installation. A record that cannot be written is
/// reported; the next start then downloads the package again.
void record_installed_signature(const std::string& raw, const UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_INSTALLED_SIGNATURE_H_
