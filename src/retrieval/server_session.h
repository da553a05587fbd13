// The FTP session with the update server: the steps that open and close it. (The protocol
// client itself lives in ftp/ftp_session.h.)
#ifndef VELMORA_RETRIEVAL_SERVER_SESSION_H_
#define VELMORA_RETRIEVAL_SERVER_SESSION_H_

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_session.h"
#include "platform/net.h"
#include "run/run_context.h"

namespace retrieval {

/// The run's step 2 (see driver/run.h) begins here: resolves and probes the server, connects, logs
/// in, sets extended passive mode and binary type. The value is the open session.
run::StepResult<ftp::FtpSession> open_ftp_session(const run::UpdaterSettings& settings);

/// How the server's endpoint text ("host:port") becomes addresses; the system's resolver
/// unless a test puts its own in.
using EndpointResolver =
    std::function<std::expected<std::vector<platform::SocketAddress>, platform::SysError>(
        const std::string&)>;
run::StepResult<ftp::FtpSession> open_ftp_session(const run::UpdaterSettings& settings,
                                                  const EndpointResolver& resolve);

/// The end of the run's step 3 (see driver/run.h): QUIT; a failure becomes the pending failure.
void close_ftp_session(ftp::FtpSession& session, run::RunContext& ctx);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_SERVER_SESSION_H_
