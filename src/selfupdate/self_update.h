// The updater keeps itself up to date from the server's "temp" folder.
#ifndef VELMORA_SELFUPDATE_SELF_UPDATE_H_
#define VELMORA_SELFUPDATE_SELF_UPDATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "ftp/ftp_session.h"
#include "run/settings.h"
#include "run/sources.h"
#include "run/stop.h"

namespace selfupdate {

/// The installed updater stays and the run goes on: no replacement was needed, the check
/// was skipped, or the check failed, and the driver reports `failure`.
struct UpdaterKept {
  std::optional<std::string> failure;
};

/// The record of the updater copy last accepted with the vendor's signature, beside the
/// updater (for U.exe, U.minisig): a copy signed earlier, or undated after a dated one, is
/// refused. A missing or damaged record lets the next signed copy in.
std::string updater_signature_record(const std::string& own_path);

/// The run's step 2 (see driver/run.h): compares the running updater's size with the server's copy
/// and, when they differ, downloads the copy and starts the replacement script, which restarts the
/// new updater with `restart_argument` (the application name this run serves). When that name
/// cannot be handed on intact, no copy is fetched and the check fails with kArgumentNotPassed.
/// Starts and ends in the session's current (login) folder. A started replacement stops the run
/// with Restarted: the process must end now with status 0.
run::StepResult<UpdaterKept> check_self_update(ftp::FtpSession& session, const std::string& own_path,
                                   const std::string& restart_argument,
                                   const run::UpdaterSettings& settings);

/// The same check against an HTTPS source, which has no folders to enter: the copy is
/// `<path>/<self-update folder>/<name>`, its size the total of a one-byte range, and its
/// signature lies beside it. No copy there (an HTTP error) means nothing to replace; a source
/// that could not be asked is the check's failure.
run::StepResult<UpdaterKept> check_self_update_https(const run::Source& source,
                                                     const std::string& own_path,
                                                     const std::string& restart_argument,
                                                     const run::UpdaterSettings& settings);

inline constexpr std::string_view kArgumentNotPassed =
    "el nombre de la aplicacion no se puede pasar al actualizador nuevo; se conserva el "
    "instalado";

}  // namespace selfupdate

#endif  // VELMORA_SELFUPDATE_SELF_UPDATE_H_
