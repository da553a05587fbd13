// The package and the small files beside it from an HTTPS source, the counterparts of the FTP
// road's for a source that has no listing: the package is `<path>/<app name>/<package>` under
// the source's path, its signature beside it.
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

/// Why the package did not come: in the run's words, for the line that names the source.
/// `local` when the working folder refused the file, which no other source would change.
struct HttpsDownloadError {
  std::string text;
  bool local = false;
};

/// Fetches `<server folder>/<package>` from `source` into the local file `ctx.package_name`
/// in the working folder, with the progress bar once the server has said the size. A
/// `hasher` sees every byte written, as in download_package. The value is the open local
/// file; on an error the local file is closed and removed. `pieced`, when given, is set when
/// the file was put together from more than one answer (bytes kept from an earlier start,
/// the rest asked for after a break), as download_package sets it.
///
/// When the settings keep cut downloads, the bytes go first into the cut download, as on the
/// FTP road, beside a record of the file (`signature`'s bytes with a key; the first answer's
/// strong ETag, else its Last-Modified, without), and become `ctx.package_name` once whole.
/// A cut download of the same file left by an earlier start is gone on with; one that broke
/// off here past the settings' resumptions is kept for the next start instead of removed.
std::expected<platform::File, HttpsDownloadError> download_package_https(
    const run::Source& source, const run::RunContext& ctx, const run::UpdaterSettings& settings,
    signing::FileHasher* hasher = nullptr, const std::string* signature = nullptr,
    bool* pieced = nullptr);

/// The answer to a range of the first byte of `name` in `folder`: whether the source holds the
/// file, and its size, for the cost of one byte.
std::expected<platform::https::FileInfo, platform::https::Failure> probe_https(
    const run::Source& source, std::string_view folder, std::string_view name,
    const run::UpdaterSettings& settings);

/// A small file read into memory, no more than `max_bytes` of it.
std::expected<std::string, platform::https::Failure> fetch_small_https(
    const platform::https::Target& target, uint64_t max_bytes,
    const run::UpdaterSettings& settings);

/// The signature of the file `name` in `folder` (the package's, or the updater's copy's),
/// `<folder>/<name>.minisig`, as received: the counterpart of fetch_signature, failing the
/// same way.
std::expected<std::string, signing::Error> fetch_signature_https(
    const run::Source& source, const std::string& folder, const std::string& name,
    const run::UpdaterSettings& settings);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_HTTPS_DOWNLOAD_H_
