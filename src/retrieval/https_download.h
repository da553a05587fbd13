// The package from an HTTPS source, the counterpart of download_package for a source that
// has no listing: the file is `<path>/<app name>/<package>` under the source's path.
#ifndef VELMORA_RETRIEVAL_HTTPS_DOWNLOAD_H_
#define VELMORA_RETRIEVAL_HTTPS_DOWNLOAD_H_

#include <expected>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/https.h"
#include "run/run_context.h"
#include "run/settings.h"
#include "run/sources.h"
#include "signing/minisign.h"

namespace retrieval {

/// The bounds of the FTP road, as the HTTPS client takes them: the connect time, the
/// inactivity limit and the pace floor of the settings.
platform::https::Limits https_limits(const run::UpdaterSettings& settings);

/// Where `name` in `folder` lies on an HTTPS source: the source's host and port, and its path
/// with the folder and the name percent-encoded as path segments.
platform::https::Target https_file_target(const run::Source& source, std::string_view folder,
                                          std::string_view name);

/// Fetches `<app name>/<package>` from `source` into the local file `ctx.package_name` in
/// the working folder, with the progress bar once the server has said the size. A `hasher`
/// sees every byte written, as in download_package. The value is the open local file; an
/// error is why this source did not give the whole package (the local file is then closed
/// and removed), in the run's words, for the line that names the source.
std::expected<platform::File, std::string> download_package_https(
    const run::Source& source, const run::RunContext& ctx, const run::UpdaterSettings& settings,
    signing::FileHasher* hasher = nullptr);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_HTTPS_DOWNLOAD_H_
