// A package put together from pieces that will not open, or that its signature refuses, may
// be the pieces' fault rather than the release's: a record that named the wrong release, a
// server that sent other bytes after the break. Such a package is never installed and never
// costs the user a day's postponement: it is removed and comes once more, whole, in the same
// run. Only a package that failed when it came whole counts as a failed release.
#ifndef VELMORA_DRIVER_WHOLE_AGAIN_H_
#define VELMORA_DRIVER_WHOLE_AGAIN_H_

#include <string_view>

#include "platform/fs.h"
#include "run/run_context.h"
#include "run/settings.h"
#include "run/stop.h"

namespace driver {

/// `settings` for a download that comes whole, from its first byte, in one transfer: no
/// cut download is gone on with or kept, and a break is not gone on with either.
run::UpdaterSettings whole_download_settings(run::UpdaterSettings settings);

/// Whether the extraction's `stop` of a package put together from pieces (`pieced`) may be
/// the pieces' fault: a failed extraction, when no signature proved the package whole.
bool extraction_may_be_the_pieces(bool pieced, const run::Stop& stop,
                                  const run::UpdaterSettings& settings);

/// Says why (`why`) the package comes again, closes `file` (when open) and removes the
/// package, so that nothing of the pieces is left for the whole download to mix with.
void drop_pieced_package(run::RunContext& ctx, std::string_view why, platform::File file = {});

}  // namespace driver

#endif  // VELMORA_DRIVER_WHOLE_AGAIN_H_
