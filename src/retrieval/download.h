// The package download with its progress bar.
#ifndef VELMORA_RETRIEVAL_DOWNLOAD_H_
#define VELMORA_RETRIEVAL_DOWNLOAD_H_

#include <optional>

#include "ftp/ftp_session.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "signing/minisign.h"

namespace retrieval {

/// The run's step 3 (see driver/run.h), the full download: asks the package's size, creates the
/// local file `ctx.package_name` in the working folder and copies the package into it with the
/// progress bar. A transfer that fails once started sets the pending failure; when the package did
/// not arrive whole (fewer or more bytes than SIZE announced, or a local file that refused them) it
/// closes the file instead and stops the run with SkipInstallation, with the same text. Otherwise
/// the value is the open local file, which the driver's release wait closes. A `hasher` sees every
/// byte written, on a thread of its own while the transfer runs, so that the signature check needs
/// no second read of the file; it has seen them all when this returns.
///
/// When the settings keep cut downloads, the bytes go first into the cut download
/// (run::cut_download_name), beside a record of the release (`signature`'s bytes with a key; the server's MDTM without), and become
/// `ctx.package_name` once whole. A cut download of the same release left by an earlier start
/// is gone on with; one that broke off here within the settings' resumptions is kept for the
/// next start. A download that broke off or stalled asks for the rest up to
/// `settings.download_resumes` times, on a new session when the old one is out of step (which
/// then replaces `session`). `pieced` is set when the file was put together from more than one
/// transfer (bytes kept from an earlier start, or a transfer gone on with here), so that the
/// driver knows a failure of the package may be the pieces' rather than the release's.
run::StepResult<platform::File> download_package(ftp::FtpSession& session, run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 signing::FileHasher* hasher = nullptr,
                                                 const std::string* signature = nullptr,
                                                 bool* pieced = nullptr);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_DOWNLOAD_H_
