// Cleanup after a successful move and the final check of the application's main files. The
// phase itself, cleanup_and_check, is declared with the other steps in
// install/install_steps.h.
#ifndef VELMORA_INSTALL_CLEANUP_H_
#define VELMORA_INSTALL_CLEANUP_H_

#include <string>

/// Prints one line per file and folder of `folder` ("." and a separator before each name),
/// in listing order. Entries that cannot be read, and entries that are neither file nor
/// folder (a link to nothing), are left out.
void print_folder_listing(const std::string& folder);

#endif  // VELMORA_INSTALL_CLEANUP_H_
