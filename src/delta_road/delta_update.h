// The road that fetches only the package's entries whose contents the installed files lack.
//
// When the package changed, its signed manifest says what every entry holds; the files on
// disk that already hold it stay as they are, and the rest is read straight out of the
// package on the server, a byte range at a time ("REST" and "RETR"): its end records, its
// central directory, and the wanted entries' local records. Those entries are extracted by
// the same reader, with the same password and checks, into the staging folder, each file
// checked against the manifest's hash; the move, the cleanup and the launch then go on as
// after a full download.
//
// Whatever goes wrong on the way gives way to the full download in the same run, with one
// line that says why: this road never installs a byte the signed manifest does not cover,
// and never leaves anything half done behind it.
#ifndef VELMORA_DELTA_ROAD_DELTA_UPDATE_H_
#define VELMORA_DELTA_ROAD_DELTA_UPDATE_H_

#include <expected>
#include <string>

#include "ftp/ftp_session.h"
#include "run/run_context.h"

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
enum class GiveWay { OnThisSession, OnAFreshSession };

/// The road, on the session whose current folder holds `ctx.package_name`, for a package
/// whose signature `package_signature` (as received) was judged changed. It never stops the
/// run: a signature the manifest does not bear out, or one the full road would refuse, gives
/// way to the full road, whose own checks then decide.
std::expected<Staged, GiveWay> update_by_delta(ftp::FtpSession& session, run::RunContext& ctx,
                         const run::UpdaterSettings& settings,
                         const std::string& package_signature);

}  // namespace delta_road

#endif  // VELMORA_DELTA_ROAD_DELTA_UPDATE_H_
