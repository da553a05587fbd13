#include "retrieval/https_download.h"

#include <chrono>
#include <optional>

#include "platform/clock.h"
#include "platform/console.h"
#include "retrieval/cut_download.h"
#include "retrieval/https_kept_download.h"
#include "retrieval/https_resuming.h"
#include "retrieval/package_signature.h"
#include "run/package_name.h"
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
    signing::FileHasher* hasher, const std::string* signature, bool* pieced) {
  using platform::https::Failure;
  auto style = transfer::make_progress_style(settings.progress_template, settings.progress_chars);
  if (!style) return std::unexpected(HttpsDownloadError{style.error(), true});
  auto local_error = [](const platform::SysError& error) {
    return std::unexpected(
        HttpsDownloadError{"Error al crear el archivo local: " + error.text(), true});
  };

  // As on the FTP road, when cut downloads are kept the bytes go under a name of their own
  // until they are whole, beside a record of the file they are part of.
  const bool keeping = settings.cut_download_max_age_secs > 0;
  CutDownloadPlace place{run::cut_download_name(ctx.package_name),
                         run::cut_download_record_name(ctx.package_name),
                         std::chrono::seconds(settings.cut_download_max_age_secs)};
  HttpsKept kept;
  if (keeping) kept = take_https_cut_download(place, signature, platform::now());
  // Guarded as on the FTP road when the package will be checked against its signature; a
  // partial file is read too, for the hash of its kept bytes.
  auto open_partial = [&](bool truncate) {
    return hasher ? platform::create_guarded(place.partial, truncate)
                  : platform::open_file(place.partial, platform::OpenOptions{.write = true,
                                                                             .create = true,
                                                                             .truncate = truncate,
                                                                             .read = true});
  };
  // A partial file is created only once the first answer's record is written; otherwise the
  // file is there before the first request, as ever.
  platform::File file;
  if (!keeping || kept.bytes > 0) {
    auto opened = keeping  ? open_partial(false)
                  : hasher ? platform::create_guarded(ctx.package_name)
                           : platform::create_for_write(ctx.package_name);
    if (!opened) {
      if (keeping) drop_cut_download(place);
      return local_error(opened.error());
    }
    file = std::move(*opened);
  }
  if (hasher && kept.bytes > 0) {
    if (auto hashed = hash_kept(file, kept.bytes, *hasher); !hashed) {
      file = platform::File();
      drop_cut_download(place);
      return local_error(hashed.error());
    }
  }

  std::optional<transfer::HashThread> hashing;
  if (hasher) hashing.emplace(*hasher);
  std::optional<transfer::ProgressBar> bar;
  uint64_t shown = 0;
  uint64_t written = kept.bytes;
  auto sink = [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
    if (auto put = file.write_all_at(written, bytes); !put) return put;
    written += bytes.size();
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
  bool from_pieces = kept.bytes > 0;
  bool recorded = kept.bytes > 0;  // a record on disk names the partial file's bytes
  uint64_t size = kept.size;
  bool not_created = false;
  // The record before the first byte of each answer from byte 0, so that a run killed at
  // any moment leaves no byte in the partial file that its record does not name.
  auto record_answer = [&](const platform::https::FileInfo& answer)
      -> std::expected<void, platform::SysError> {
    if (!keeping) return {};
    size = answer.total_size.value_or(0);
    auto release = https_release(answer, signature);
    recorded = release && write_cut_download_record(place, *release);
    // Bytes nothing names are of no use to a later start: they are dropped at the end.
    if (!recorded && platform::entry_kind(place.record) != platform::FileKind::Missing)
      (void)platform::remove_entry(place.record);
    if (file.is_open()) return {};
    auto opened = open_partial(true);
    if (!opened) {
      not_created = true;
      return std::unexpected(opened.error());
    }
    file = std::move(*opened);
    return {};
  };
  // A body that breaks off is asked for again from where it stopped; when it must come again
  // from byte 0, the file and the hash start over with it.
  HttpsResume resume{settings.download_resumes,
                     [&]() -> std::expected<void, platform::SysError> {
                       transfer::start_hash_over(hashing, hasher);
                       from_pieces = false;  // whole from byte 0, and no range after it
                       written = 0;
                       return file.truncate();
                     },
                     [&] {
                       from_pieces = true;  // the rest is asked for, or a start over follows
                       if (bar) bar->break_line();
                     },
                     record_answer};
  auto got = get_file_resuming(https_file_target(source, ctx.server_folder, ctx.package_name),
                               https_limits(settings), sink, progress, resume, kept);
  if (hashing) hashing->finish();
  if (bar) bar->draw_final();
  if (!got) {
    file = platform::File();
    const Failure& failure = got.error();
    if (not_created) {
      drop_cut_download(place);
      return local_error(failure.sink);
    }
    if (keeping && recorded && written > 0 && failure.kind != Failure::Kind::TooLarge) {
      platform::console::out(util::format(
          "Descarga parcial conservada para el proximo inicio: {} de {} bytes\n", written,
          size));
    } else if (keeping) {
      drop_cut_download(place);
    } else {
      // A part of a package is no use to the next source: it starts again from nothing.
      (void)platform::remove_file(ctx.package_name);
    }
    return std::unexpected(HttpsDownloadError{"Error al descargar el archivo: " + failure.text(),
                                              failure.kind == Failure::Kind::Sink});
  }
  if (pieced) *pieced = from_pieces;
  if (!keeping) return file;
  // Whole: the package under its own name, still open (and still guarded).
  if (auto renamed = platform::rename_open_file(file, place.partial, ctx.package_name);
      !renamed) {
    file = platform::File();
    drop_cut_download(place);
    return local_error(renamed.error());
  }
  drop_cut_download(place);  // the record alone now
  return file;
}

std::expected<platform::https::FileInfo, platform::https::Failure> probe_https(
    const run::Source& source, std::string_view folder, std::string_view name,
    const run::UpdaterSettings& settings) {
  auto discard = [](std::span<const uint8_t>) -> std::expected<void, platform::SysError> {
    return {};
  };
  return platform::https::get_range(https_file_target(source, folder, name),
                                    platform::https::Range{0, 1, ""}, https_limits(settings),
                                    discard);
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
