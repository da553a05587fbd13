// The delta road over an HTTPS source: the same steps and checks as over FTP, with the
// package, its manifest and the manifest's signature at `<path>/<app name>/<name>`.
//
// Every range of the package is one GET with one range (never several in one request), with
// `Accept-Encoding: identity` and `If-Range` carrying the strong ETag of the first answer
// about the package, so that a package replaced between two requests comes back whole (200)
// and the road gives way without reading it. A server that answers a range with 200, or
// with another range than the one asked, makes the road give way before any of that body is
// read.
//
// Without a strong ETag, no `If-Range` is sent: a date there could tie the request to a file
// that changed within the same second. The road then holds every answer to the first one's
// size, ETag and Last-Modified, and, as on every road, installs nothing the signed manifest's
// hashes do not bear out; a package replaced unseen can only make it give way.
#ifndef VELMORA_DELTA_ROAD_DELTA_UPDATE_HTTPS_H_
#define VELMORA_DELTA_ROAD_DELTA_UPDATE_HTTPS_H_

#include <expected>
#include <string>

#include "delta_road/delta_update.h"
#include "run/run_context.h"
#include "run/settings.h"
#include "run/sources.h"

namespace delta_road {

/// The package `ctx.package_name` on the HTTPS source `source`, for the road, under the
/// bounds of the FTP road (https_limits). The first call of `package_size` asks for the
/// package's first byte: its answer gives the size and the validator every later range is
/// tied to.
PackageServer https_package_server(const run::Source& source, const run::RunContext& ctx,
                                   const run::UpdaterSettings& settings);

/// The road over the HTTPS source `source`, as update_by_delta over an FTP session. It gives
/// way OnThisSession: there is no session to fall out of step.
std::expected<Staged, GiveWay> update_by_delta_https(const run::Source& source,
                                                     run::RunContext& ctx,
                                                     const run::UpdaterSettings& settings,
                                                     const std::string& package_signature);

}  // namespace delta_road

#endif  // VELMORA_DELTA_ROAD_DELTA_UPDATE_HTTPS_H_
