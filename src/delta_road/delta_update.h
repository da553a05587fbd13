// The road that fetches only the package's entries whose contents the installed files lack.
//
// When the package changed, its signed manifest says what every entry holds; the files on
// disk that already hold it stay as they are, and the rest is read straight out of the
// package on the server, a byte range at a time ("REST" and "RETR" over FTP, one range per
// request over HTTPS: delta_update_https.h): its end records, its central directory, and the
// wanted entries' local records. Those entries are extracted by the same reader, with the
// same password and checks, into the staging folder, each file checked against the
// manifest's hash; the move, the cleanup and the launch then go on as after a full download.
//
// Whatever goes wrong on the way gives way to the full download in the same run, with one
// line that says why: this road never installs a byte the signed manifest does not cover,
// and never leaves anything half done behind it.
#ifndef VELMORA_DELTA_ROAD_DELTA_UPDATE_H_
#define VELMORA_DELTA_ROAD_DELTA_UPDATE_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "delta_road/package_ranges.h"
#include "ftp/ftp_session.h"
#include "run/run_context.h"
#include "zip/ranges.h"

namespace delta_road {

/// The wanted entries, extracted into the staging folder and checked.
struct Staged {
  /// Nothing differed: the staging folder holds nothing and there is nothing to move.
  bool nothing_to_move = false;
  /// The package's signature as received, checked against the manifest's package hash: the
  /// record to keep once the files are in place.
  std::string signature;
};

/// The road gave way to the full download (the line saying why is printed): on the same
/// session, or on a fresh one when a transfer cut off mid-reply left this one out of step.
/// A source without sessions (HTTPS) gives way OnThisSession.
enum class GiveWay { OnThisSession, OnAFreshSession };

/// Why the road gives way, in the run's words, and on which session the download goes on.
struct Detour {
  std::string reason;
  GiveWay session = GiveWay::OnThisSession;
};

/// What the road asks of the server that holds the package, whatever its protocol; each
/// failure comes back already in the road's words.
struct PackageServer {
  /// The package's size.
  std::function<std::expected<uint64_t, Detour>()> package_size;
  /// A small file beside the package, whole: at most `max_bytes` of it (ask for one more
  /// than you accept to tell an oversized file).
  std::function<std::expected<std::string, Detour>(const std::string& name, size_t max_bytes)>
      small_file;
  /// One range of the package into the sink: exactly those bytes, never one more. `start`
  /// (or empty) is what the range must begin with, for a server that could send other bytes
  /// without saying so (FTP, after a REST it ignored).
  std::function<std::expected<void, Detour>(zip::ByteRange range, std::string_view start,
                                            const PackageRanges::Sink& sink)>
      fetch_part;
};

/// The road over `server`, for a package whose signature `package_signature` (as received)
/// was judged changed: the same steps, checks and lines whatever the server's protocol.
std::expected<Staged, GiveWay> update_by_delta(const PackageServer& server, run::RunContext& ctx,
                                               const run::UpdaterSettings& settings,
                                               const std::string& package_signature);

/// The road, on the session whose current folder holds `ctx.package_name`, for a package
/// whose signature `package_signature` (as received) was judged changed. It never stops the
/// run: a signature the manifest does not bear out, or one the full road would refuse, gives
/// way to the full road, whose own checks then decide.
std::expected<Staged, GiveWay> update_by_delta(ftp::FtpSession& session, run::RunContext& ctx,
                         const run::UpdaterSettings& settings,
                         const std::string& package_signature);

}  // namespace delta_road

#endif  // VELMORA_DELTA_ROAD_DELTA_UPDATE_H_
