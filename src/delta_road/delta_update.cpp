#include "delta_road/delta_update.h"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delta/compare.h"
#include "delta/manifest.h"
#include "delta/manifest_signature.h"
#include "delta_road/package_ranges.h"
#include "ftp/file_retrieval.h"
#include "install/extraction.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/unicode.h"
#include "retrieval/package_signature.h"
#include "run/package_name.h"
#include "signing/minisign.h"
#include "signing/signature_record.h"
#include "transfer/progress_bar.h"
#include "util/byte_size.h"
#include "util/format.h"
#include "zip/archive.h"
#include "zip/byte_source.h"
#include "zip/ranges.h"

namespace delta_road {

namespace {

// What PackageRanges::fetch is told when a range may begin with any bytes (the end records,
// the central directory), and when no progress is shown for it.
constexpr std::string_view kAnyStart{};
const std::function<void(uint64_t)> kNoProgress;

// Looks at the end records before the road gives up on finding the central directory: the
// fetched tail, then the ZIP64 end record its locator points to, then once more for what
// that one said was missing. Each look fetches only what the one before named, so a package
// cannot keep the road fetching.
constexpr int kDirectoryLookups = 3;

// The scratch file that holds the fetched ranges: `<package>.parcial`, in the working
// folder, removed before the road ends.
std::string ranges_file_name(const std::string& package_name) {
  return run::partial_package_name(package_name);
}

template <typename T = void>
using Road = std::expected<T, Detour>;

std::unexpected<Detour> give_way(std::string reason,
                                 GiveWay session = GiveWay::OnThisSession) {
  return std::unexpected(Detour{std::move(reason), session});
}

GiveWay session_after(bool in_step) {
  return in_step ? GiveWay::OnThisSession : GiveWay::OnAFreshSession;
}

// The server's refusal or the connection's failure in the run's Spanish: the server's own
// words quoted once, without a final full stop, since the line adds its own.
std::string server_failure(const ftp::FtpError& error) {
  switch (error.kind) {
    case ftp::FtpErrorKind::Connection:
      return util::format("error de conexión: {}", platform::printable(error.reason));
    case ftp::FtpErrorKind::UnexpectedReply:
    case ftp::FtpErrorKind::RestRefused: {
      std::string reply = platform::printable(error.reply_text);
      while (!reply.empty() && (reply.back() == '.' || reply.back() == ' ')) reply.pop_back();
      return util::format("el servidor respondió \"{}\"", reply);
    }
    case ftp::FtpErrorKind::MalformedReply:
      break;
  }
  return "la respuesta del servidor no es válida";
}

std::unexpected<Detour> give_way(const ftp::RangeFailure& failure) {
  std::string text = failure.text();
  if (failure.kind == ftp::RangeFailure::Kind::Transfer)
    text = server_failure(failure.ftp);
  else if (failure.kind == ftp::RangeFailure::Kind::RestRefused)
    text = "el servidor no admite leer desde la mitad de un archivo (REST): " +
           server_failure(failure.ftp);
  return give_way(util::format("lectura parcial del paquete: {}", text),
                  session_after(failure.in_step));
}

std::unexpected<Detour> give_way(const zip::Error& error) {
  return give_way(util::format("extracción parcial: {}", error.reason));
}

// A file that did not come refused the way the server said so leaves the session in step;
// one whose transfer broke does not.
std::unexpected<Detour> give_way(const std::string& name, const ftp::FtpError& error) {
  return give_way(util::format("no se pudo descargar {}: {}", name, server_failure(error)),
                  session_after(error.kind == ftp::FtpErrorKind::UnexpectedReply));
}

// The manifest beside the package and its signature, checked: the vendor's, not older than
// the installed release, about a package of the server's size.
Road<delta::Manifest> fetch_manifest(const PackageServer& server, const run::RunContext& ctx,
                                     const run::UpdaterSettings& settings,
                                     uint64_t package_size) {
  const std::string name = ctx.package_name + ".manifest";
  auto text = server.small_file(name, delta::kMaxManifestBytes + 1);
  if (!text) return std::unexpected(text.error());
  const std::string minisig_name = retrieval::signature_name(name);
  auto minisig = server.small_file(minisig_name, signing::kMaxSignatureFileBytes + 1);
  if (!minisig) return std::unexpected(minisig.error());

  std::string installed_comment;
  if (auto record = signing::read_signature_record(settings.signature_record,
                                                     settings.signing_key))
    installed_comment = std::move(record->trusted_comment);
  auto checked = delta::check_manifest(settings.signing_key, *text, *minisig, installed_comment,
                                       package_size);
  if (!checked)
    return give_way(
        util::format("el manifiesto del paquete no es válido: {}", checked.error().reason));
  return std::move(checked->manifest);
}

// The package's end records and central directory, from its end.
Road<zip::Archive> fetch_directory(const PackageServer& server, PackageRanges& ranges,
                                   uint64_t package_size) {
  const uint64_t tail = std::min(package_size, zip::kEndRecordsTailBytes);
  if (auto fetched =
          ranges.fetch(server.fetch_part, {package_size - tail, tail}, kAnyStart, kNoProgress);
      !fetched)
    return std::unexpected(fetched.error());
  // A ZIP64 end record far from the end is fetched once its locator has said where it is.
  for (int look = 0; look < kDirectoryLookups; ++look) {
    auto source = ranges.source();
    if (!source) return give_way(source.error());
    auto offset = zip::central_directory_offset(*source);
    if (offset) {
      if (auto fetched = ranges.fetch(server.fetch_part, {*offset, package_size - *offset},
                                      kAnyStart, kNoProgress);
          !fetched)
        return std::unexpected(fetched.error());
      auto whole = ranges.source();
      if (!whole) return give_way(whole.error());
      auto archive = zip::Archive::open(std::move(*whole));
      if (!archive) return give_way(archive.error());
      return std::move(*archive);
    }
    if (!source->missing()) return give_way(offset.error());
    if (auto fetched = ranges.fetch(server.fetch_part, *source->missing(), kAnyStart, kNoProgress);
        !fetched)
      return std::unexpected(fetched.error());
  }
  return give_way(zip::Error{zip::ErrorKind::Invalid, "Could not find the central directory"});
}

// An entry's name as the manifest spells it: a folder without its trailing separator.
std::string_view manifest_spelling(std::string_view zip_name) {
  if (!zip_name.empty() && (zip_name.back() == '/' || zip_name.back() == '\\'))
    zip_name.remove_suffix(1);
  return zip_name;
}

// Which entry of the archive holds each of the manifest's entries. The package and its
// manifest must describe the same files: every entry the full extraction would write is
// listed, as a file or a folder of the same kind and size, and nothing is listed that the
// package lacks. Otherwise the manifest is not this package's, and the road ends.
Road<std::vector<size_t>> match_entries(const zip::Archive& archive,
                                        const delta::Manifest& manifest) {
  // By name; of two entries of one name, the later one, as the full extraction leaves it.
  std::unordered_map<std::string_view, size_t> by_name;
  for (size_t i = 0; i < archive.entry_count(); ++i) {
    zip::EntryInfo entry = archive.entry(i);
    if (entry.safe_name) by_name[manifest_spelling(entry.name)] = i;
  }
  std::vector<size_t> places(manifest.entries.size());
  size_t matched = 0;
  for (size_t m = 0; m < manifest.entries.size(); ++m) {
    const delta::ManifestEntry& listed = manifest.entries[m];
    auto found = by_name.find(listed.name);
    if (found == by_name.end())
      return give_way(
          util::format("el manifiesto nombra {}, que el paquete no tiene", listed.name));
    zip::EntryInfo entry = archive.entry(found->second);
    const bool folder = listed.kind == delta::EntryKind::Folder;
    if (entry.is_dir != folder || (!folder && entry.uncompressed_size != listed.size))
      return give_way(
          util::format("{} no es en el paquete lo que dice el manifiesto", listed.name));
    places[m] = found->second;
    ++matched;
  }
  if (matched != by_name.size())  // the manifest refuses two entries of one name
    return give_way("el paquete tiene archivos que el manifiesto no nombra");
  return places;
}

// Every file extracted must hash to what the manifest says it holds.
class ManifestCheck : public install::EntryCheck {
 public:
  ManifestCheck(const delta::Manifest& manifest, std::unordered_map<size_t, size_t> listed)
      : manifest_(manifest), listed_(std::move(listed)) {}

  void begin(size_t index) override {
    current_ = index;
    hasher_.emplace();
  }
  void update(std::span<const uint8_t> plaintext) override { hasher_->update(plaintext); }
  std::optional<std::string> refusal() override {
    const delta::ManifestEntry& listed = manifest_.entries.at(listed_.at(current_));
    if (hasher_->finish() != listed.hash)
      return util::format("el contenido de {} no coincide con el manifiesto", listed.name);
    return std::nullopt;
  }

 private:
  const delta::Manifest& manifest_;
  std::unordered_map<size_t, size_t> listed_;  // archive index -> manifest index
  size_t current_ = 0;
  std::optional<signing::ContentHasher> hasher_;
};

// The road from the manifest to the staging folder, with the fetched ranges in `ranges`.
Road<Staged> stage_changed_entries(const PackageServer& server, run::RunContext& ctx,
                                   const run::UpdaterSettings& settings,
                                   const delta::Manifest& manifest, uint64_t package_size,
                                   PackageRanges& ranges) {
  // The installed files are compared before a byte of the package is fetched: when most of
  // them differ, the whole package is the cheaper download.
  delta::Comparison comparison = delta::compare_with_folder(manifest, ".");
  if (comparison.take_full_download)
    return give_way("los archivos que cambiaron superan la mitad del paquete");

  auto archive = fetch_directory(server, ranges, package_size);
  if (!archive) return std::unexpected(archive.error());
  auto places = match_entries(*archive, manifest);
  if (!places) return std::unexpected(places.error());

  // The run's own files at the top of the folder are never replaced (the move passes over
  // them), so fetching them would only fetch them again on every run.
  std::vector<size_t> wanted;  // archive indices, in the manifest's order
  std::unordered_map<size_t, size_t> listed;
  for (const delta::WantedEntry& w : comparison.wanted) {
    const std::string& name = manifest.entries[w.index].name;
    if (run::is_run_own_name(name.substr(0, name.find('/')), ctx, settings)) continue;
    wanted.push_back((*places)[w.index]);
    listed[(*places)[w.index]] = w.index;
  }
  if (wanted.empty()) {
    platform::console::out("✅ Los archivos instalados ya coinciden con el paquete\n");
    return Staged{.nothing_to_move = true};
  }

  std::vector<zip::ByteRange> records;
  for (size_t i : wanted) {
    auto extent = archive->record_extent(i);
    if (!extent)
      return give_way(zip::Error{zip::ErrorKind::Invalid, "An entry lies past the directory"});
    records.push_back(*extent);
  }
  std::vector<zip::ByteRange> merged = zip::merge_ranges(std::move(records));
  uint64_t to_fetch = 0;
  for (const zip::ByteRange& range : merged)
    for (const zip::ByteRange& part : ranges.missing(range)) to_fetch += part.length;
  platform::console::out(
      util::format("🧩 Actualización parcial: {} de {} archivos por descargar ({})\n",
                   wanted.size(), manifest.entries.size(),
                   util::byte_size_text(to_fetch, util::ByteUnits::Short)));

  auto style = transfer::make_progress_style(settings.progress_template, settings.progress_chars);
  if (!style) return give_way(style.error());
  transfer::ProgressBar bar = transfer::make_terminal_bar(to_fetch, std::move(*style));
  auto advance = [&bar](uint64_t bytes) { bar.advance(bytes); };
  for (const zip::ByteRange& range : merged) {
    if (auto fetched = ranges.fetch(server.fetch_part, range, zip::kLocalRecordStart, advance);
        !fetched) {
      bar.draw_final();
      return std::unexpected(fetched.error());
    }
  }
  bar.draw_final();

  // Opened again over everything fetched, so that the directory is read with the records.
  auto source = ranges.source();
  if (!source) return give_way(source.error());
  auto complete = zip::Archive::open(std::move(*source));
  if (!complete) return give_way(complete.error());

  const std::string& staging = settings.staging_folder_name;
  if (auto fresh = install::fresh_staging_folder(staging); !fresh)
    return give_way(util::format("Error al crear directorio temporal: {}", fresh.error().text()));
  ManifestCheck check(manifest, std::move(listed));
  auto extracted = install::extract_entries(*complete, wanted, staging, settings.archive_password,
                                            settings.extraction_space_reserve_bytes, &check);
  if (!extracted) {
    (void)platform::remove_tree(staging);
    if (extracted.error().kind == install::ExtractionError::Kind::Refused)
      return give_way(extracted.error().reason);  // the check's own words
    // Damaged data where the manifest vouched for the package: the bytes changed on the way.
    if (extracted.error().kind == install::ExtractionError::Kind::Io && !extracted.error().system)
      return give_way("extracción parcial: los datos recibidos no coinciden con el paquete");
    return give_way(util::format("extracción parcial: {}", extracted.error().display()));
  }
  platform::console::out("✅ Actualización parcial descomprimida en directorio temporal\n");
  return Staged{};
}

// The scratch file of the fetched ranges, for as long as the road reads it: closed and
// removed when the road is done, whichever way it ends. By then every other handle on it
// has gone with the archives that read it.
class ScratchRanges {
 public:
  ScratchRanges(std::string path, PackageRanges ranges)
      : path_(std::move(path)), ranges_(std::move(ranges)) {}
  ScratchRanges(const ScratchRanges&) = delete;
  ScratchRanges& operator=(const ScratchRanges&) = delete;
  ~ScratchRanges() {
    ranges_.close();
    if (auto removed = platform::remove_file(path_); !removed)
      platform::console::err(util::format("No se pudo eliminar el archivo: {}: {}\n", path_,
                                          removed.error().text()));
  }

  PackageRanges& ranges() { return ranges_; }

 private:
  std::string path_;
  PackageRanges ranges_;
};

// The road up to the staged files. `shown` receives the signature's comment, to be shown
// once the road has staged the files.
Road<Staged> stage_by_delta(const PackageServer& server, run::RunContext& ctx,
                            const run::UpdaterSettings& settings,
                            const std::string& package_signature, std::string& shown) {
  auto size = server.package_size();
  if (!size) return std::unexpected(size.error());
  auto manifest = fetch_manifest(server, ctx, settings, *size);
  if (!manifest) return std::unexpected(manifest.error());
  // The package the manifest describes must be the one its signature signs; then the
  // signature is judged as after a full download. It is shown once the files it covers
  // are staged: a road that gives way leaves that to the full download's own check.
  auto signature =
      signing::check_signature(settings.signing_key, package_signature, manifest->package_hash);
  if (!signature) return give_way("la firma del paquete no corresponde al manifiesto");
  if (auto why = signing::rollback_against_record(settings.signature_record,
                                                    settings.signing_key, *signature))
    return give_way(util::format("la firma del paquete no es válida: {}", *why));
  shown = signing::shown_comment(signature->trusted_comment);

  const std::string scratch = ranges_file_name(ctx.package_name);
  auto ranges = PackageRanges::create(scratch, ctx.package_name, *size);
  if (!ranges)
    return give_way(util::format("no se pudo crear {}: {}", scratch, ranges.error().text()));
  ScratchRanges held(scratch, std::move(*ranges));
  return stage_changed_entries(server, ctx, settings, *manifest, *size, held.ranges());
}

// The FTP server of the session, whose current folder holds the package.
PackageServer ftp_package_server(ftp::FtpSession& session, const run::RunContext& ctx,
                                 const run::UpdaterSettings& settings) {
  PackageServer server;
  server.package_size = [&session, &ctx]() -> Road<uint64_t> {
    auto size = session.size(ctx.package_name);
    if (!size) return give_way(ctx.package_name, size.error());
    return *size;
  };
  server.small_file = [&session](const std::string& name, size_t max_bytes) -> Road<std::string> {
    auto text = ftp::retrieve_small(session, name, max_bytes);
    if (!text) return give_way(name, text.error());
    return std::move(*text);
  };
  server.fetch_part = [&session, &ctx, &settings](zip::ByteRange range, std::string_view start,
                                                  const PackageRanges::Sink& sink) -> Road<> {
    auto fetched =
        retrieve_part(session, ctx.package_name, range, start, settings.copy_chunk_bytes, sink);
    if (!fetched) return give_way(fetched.error());
    return {};
  };
  return server;
}

}  // namespace

std::expected<Staged, GiveWay> update_by_delta(const PackageServer& server, run::RunContext& ctx,
                                               const run::UpdaterSettings& settings,
                                               const std::string& package_signature) {
  std::string shown;  // the signature's comment, shown once the road has staged the files
  Road<Staged> road = stage_by_delta(server, ctx, settings, package_signature, shown);

  if (!road) {
    platform::console::out(
        util::format("⚠️ Actualización parcial no posible: {}. Se descarga el paquete completo.\n",
                     road.error().reason));
    return std::unexpected(road.error().session);
  }
  platform::console::out(util::format("🔏 Firma verificada: {}\n", shown));
  road->signature = package_signature;
  return std::move(*road);
}

std::expected<Staged, GiveWay> update_by_delta(ftp::FtpSession& session, run::RunContext& ctx,
                                               const run::UpdaterSettings& settings,
                                               const std::string& package_signature) {
  return update_by_delta(ftp_package_server(session, ctx, settings), ctx, settings,
                         package_signature);
}

}  // namespace delta_road
