// The package download with its progress bar, and the closing of the session.
#ifndef VELMORA_RETRIEVAL_DOWNLOAD_H_
#define VELMORA_RETRIEVAL_DOWNLOAD_H_

#include <optional>

#include "driver/run_context.h"
#include "platform/fs.h"
#include "retrieval/ftp_client.h"

/// Step 8: asks the package's size, creates the local file `ctx.package_name` in the working
/// folder and copies the package into it with the progress bar. A transfer that fails once
/// started only sets the pending failure; when the package did not arrive whole (fewer or
/// more bytes than SIZE announced, or a local file that refused them) it also sets
/// `ctx.package_broken` and closes the file. Otherwise, on Proceed `local_file` is the open
/// local file, which the driver's release wait closes.
StepOutcome download_package(FtpSession& session, RunContext& ctx, const UpdaterSettings& settings,
                             std::optional<platform::File>& local_file);

/// Step 9: QUIT; a failure becomes the pending failure.
void close_ftp_session(FtpSession& session, RunContext& ctx);

#endif  // VELMORA_RETRIEVAL_DOWNLOAD_H_
