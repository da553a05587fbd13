#include "retrieval/https_download.h"

#include <optional>

#include "platform/console.h"
#include "retrieval/https_resuming.h"
#include "retrieval/package_signature.h"
#include "transfer/hash_thread.h"
#include "transfer/progress_bar.h"
#include "util/format.h"

namespace retrieval {
namespace {

// A folder or file name as one path segment: everything but the unreserved characters is
// escaped, so that no name can add a segment, a query or a fragment to the request.
std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

platform::https::Limits https_limits(const run::UpdaterSettings& settings) {
  platform::https::Limits limits;
  limits.connect = std::chrono::seconds(settings.connect_timeout_secs);
  limits.inactivity = std::chrono::seconds(settings.inactivity_timeout_secs);
  limits.pace_bytes = settings.min_transfer_bytes;
  limits.pace_window = std::chrono::milliseconds(settings.transfer_window_ms);
  return limits;
}

platform::https::Target https_file_target(const run::Source& source, std::string_view folder,
                                          std::string_view name) {
  std::string path = source.path + "/";
  if (!folder.empty()) path += encode_segment(folder) + "/";
  path += encode_segment(name);
  return platform::https::Target{source.host, source.port, path};
}

std::expected<platform::File, HttpsDownloadError> download_package_https(
    const run::Source& source, const run::RunContext& ctx, const run::UpdaterSettings& settings,
    signing::FileHasher* hasher, bool* pieced) {
  auto style = transfer::make_progress_style(settings.progress_template, settings.progress_chars);
  if (!style) return std::unexpected(HttpsDownloadError{style.error(), true});
  // Guarded as on the FTP road when the package will be checked against its signature.
  auto file = hasher ? platform::create_guarded(ctx.package_name)
                     : platform::create_for_write(ctx.package_name);
  if (!file)
    return std::unexpected(
        HttpsDownloadError{"Error al crear el archivo local: " + file.error().text(), true});

  std::optional<transfer::HashThread> hashing;
  if (hasher) hashing.emplace(*hasher);
  std::optional<transfer::ProgressBar> bar;
  uint64_t shown = 0;
  auto sink = [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
    if (auto written = file->write_all(bytes); !written) return written;
    if (hashing) hashing->feed(bytes);
    return {};
  };
  // The size is known once the answer's headers are in: the bar starts with the first bytes.
  auto progress = [&](uint64_t received, uint64_t total) {
    if (!bar && total != 0) {
      platform::console::out(util::format("Tamano del archivo: {} bytes\n", total));
      bar.emplace(transfer::make_terminal_bar(total, *style));
    }
    if (bar) bar->advance(received - shown);
    shown = received;
  };
  bool from_pieces = false;
  // A body that breaks off is asked for again from where it stopped; when it must come again
  // from byte 0, the file and the hash start over with it.
  HttpsResume resume{settings.download_resumes,
                     [&]() -> std::expected<void, platform::SysError> {
                       if (hashing) {
                         hashing->finish();
                         hashing.reset();
                         *hasher = signing::FileHasher();
                         hashing.emplace(*hasher);
                       }
                       from_pieces = false;  // whole from byte 0, and no range after it
                       return file->truncate();
                     },
                     [&] {
                       from_pieces = true;  // the rest is asked for, or a start over follows
                       if (bar) bar->break_line();
                     }};
  auto got = get_file_resuming(https_file_target(source, ctx.server_folder, ctx.package_name),
                               https_limits(settings), sink, progress, resume);
  if (hashing) hashing->finish();
  if (bar) bar->draw_final();
  if (!got) {
    // A part of a package is no use to the next source: it starts again from nothing.
    *file = platform::File();
    (void)platform::remove_file(ctx.package_name);
    bool local = got.error().kind == platform::https::Failure::Kind::Sink;
    return std::unexpected(
        HttpsDownloadError{"Error al descargar el archivo: " + got.error().text(), local});
  }
  if (pieced) *pieced = from_pieces;
  return std::move(*file);
}

std::expected<std::string, platform::https::Failure> fetch_small_https(
    const platform::https::Target& target, uint64_t max_bytes,
    const run::UpdaterSettings& settings) {
  platform::https::Limits limits = https_limits(settings);
  limits.max_bytes = max_bytes;
  std::string contents;
  auto sink = [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
    contents.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  if (auto got = platform::https::get_file(target, limits, sink); !got)
    return std::unexpected(std::move(got.error()));
  return contents;
}

std::expected<std::string, signing::Error> fetch_signature_https(
    const run::Source& source, const std::string& folder, const std::string& name,
    const run::UpdaterSettings& settings) {
  std::string signature = signature_name(name);
  // One byte past the limit, as on the FTP road, so that the check calls it too large.
  auto contents = fetch_small_https(https_file_target(source, folder, signature),
                                    signing::kMaxSignatureFileBytes + 1, settings);
  if (!contents)
    return std::unexpected(signing::Error{
        signing::ErrorKind::NotFetched,
        util::format("no se pudo descargar {}: {}", signature, contents.error().text())});
  return std::move(*contents);
}

}  // namespace retrieval
