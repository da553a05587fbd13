// Waiting until a freshly written file can be opened and read.
#ifndef VELMORA_INSTALL_AVAILABILITY_H_
#define VELMORA_INSTALL_AVAILABILITY_H_

#include <expected>
#include <string>

#include "run/settings.h"

namespace install {

/// Probes `path` up to `availability_probes` times, pausing `availability_pause_ms` after
/// every probe that failed quietly (the last one too). A probe succeeds when the file opens
/// twice and its first 4 bytes can be read. A refused open ("permission denied": another
/// program still holds the file, or the path is a folder) is worth waiting for; any other
/// open error (no such file, sharing violation, ...) ends the wait at once. The file is
/// never created, changed or deleted. The error is the text the extraction shows.
std::expected<void, std::string> wait_until_available(const std::string& path,
                                                      const run::UpdaterSettings& settings);

}  // namespace install

#endif  // VELMORA_INSTALL_AVAILABILITY_H_
