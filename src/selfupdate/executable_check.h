// Whether a downloaded updater is a whole Windows executable.
//
// A copy cut short (a broken transfer, or a vendor's upload still in progress on the
// server) must never replace the updater: every later start would fail to load it and the
// application would never start again. The headers and the section table say how long the
// file must be; a copy shorter than that is refused.
#ifndef VELMORA_SELFUPDATE_EXECUTABLE_CHECK_H_
#define VELMORA_SELFUPDATE_EXECUTABLE_CHECK_H_

#include <string>

#include "platform/fs.h"

namespace selfupdate {

/// Empty when `file` (of `size` bytes) has valid DOS and PE headers, a section table inside
/// the file and every section's raw data (and the COFF symbol table, when there is one)
/// inside the file; otherwise the reason, in the user's words.
std::string windows_executable_problem(platform::File& file, uint64_t size);

/// Whether this build's own executables are Windows ones (so that the check applies to the
/// copy that is to replace it).
bool builds_windows_executables();

}  // namespace selfupdate

#endif  // VELMORA_SELFUPDATE_EXECUTABLE_CHECK_H_
