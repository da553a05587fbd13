// A source as the run's roads hold it once reached: the FTP session with the source's folder
// entered, or an HTTPS source, which keeps nothing open between its requests. The steps of
// the retrieval that both kinds take (the self-update, the package's signature, the whole
// package) go through here, so that the driver's roads read the same for either.
#ifndef VELMORA_DRIVER_SOURCE_LINK_H_
#define VELMORA_DRIVER_SOURCE_LINK_H_

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ftp/ftp_session.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/settings.h"
#include "run/sources.h"
#include "selfupdate/self_update.h"
#include "signing/minisign.h"

namespace driver {

struct FtpLink {
  ftp::FtpSession session;
  std::string folder;  // the source's folder ("" for the login folder), entered at login
};

struct HttpsLink {
  run::Source source;
};

using SourceLink = std::variant<FtpLink, HttpsLink>;

/// The settings a source is fetched from with: the run's, with an FTP source's host and port
/// as the server's (so that a session opened again mid-download reaches the same source).
run::UpdaterSettings settings_for_source(const run::Source& source,
                                         const run::UpdaterSettings& settings);

/// The connection (the run's step 2). FTP: the session, as today, in the source's folder when
/// it names one. HTTPS: the package's folder and name are the application's own (an HTTPS
/// source has no listing), and one byte of the package shows that the source answers and
/// holds it. A source that cannot be reached, or does not hold the package, stops the run with
/// LaunchInErrorMode, after its line. `settings` are settings_for_source()'s.
run::StepResult<SourceLink> open_link(const run::Source& source, run::RunContext& ctx,
                                      const run::UpdaterSettings& settings);

/// The self-update check on this source (see selfupdate/self_update.h).
run::StepResult<selfupdate::UpdaterKept> check_self_update_on(SourceLink& link,
                                                              const std::string& own_path,
                                                              const std::string& restart_argument,
                                                              const run::UpdaterSettings& settings);

/// The end of step 2: the package's folder and name. FTP: from the listing; HTTPS: decided
/// at open_link already.
run::StepResult<> choose_package_on(SourceLink& link, run::RunContext& ctx,
                                    const run::UpdaterSettings& settings);

/// The package's signature, as received.
std::expected<std::string, signing::Error> fetch_signature_on(SourceLink& link,
                                                              const run::RunContext& ctx,
                                                              const run::UpdaterSettings& settings);

/// The whole package into `ctx.package_name`, as retrieval::download_package does on FTP;
/// `pieced` as there.
run::StepResult<platform::File> download_on(SourceLink& link, run::RunContext& ctx,
                                            const run::UpdaterSettings& settings,
                                            signing::FileHasher* hasher,
                                            const std::string* signature, bool* pieced);

/// The end of step 3: QUIT on FTP (a failure becomes the pending failure); nothing on HTTPS.
void close_link(SourceLink& link, run::RunContext& ctx);

}  // namespace driver

#endif  // VELMORA_DRIVER_SOURCE_LINK_H_
