#include "retrieval/download.h"

#include <chrono>

#include "ftp/file_retrieval.h"
#include "ftp/resumable_retrieval.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "retrieval/cut_download.h"
#include "retrieval/server_session.h"
#include "run/package_name.h"
#include "transfer/hash_thread.h"
#include "transfer/progress_bar.h"
#include "util/format.h"

namespace retrieval {

run::StepResult<platform::File> download_package(ftp::FtpSession& session, run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 signing::FileHasher* hasher,
                                                 const std::string* signature, bool* pieced) {
  if (pieced) *pieced = false;
  auto size = session.size(ctx.package_name);
  if (!size) {
    std::string why = size.error().text();
    return run::fail_to_error_mode(util::format("Error al obtener el tamano del archivo: {}", why));
  }
  platform::console::out(util::format("Tamano del archivo: {} bytes\n", *size));

  auto style = transfer::make_progress_style(settings.progress_template, settings.progress_chars);
  if (!style) return run::stop(run::Stop::Kind::Fatal, style.error());
  transfer::ProgressBar bar = transfer::make_terminal_bar(*size, std::move(*style));

  // When cut downloads are kept, the bytes are written under a name of their own until they
  // are whole, beside a record of the release they are part of, so that a download cut off
  // (or a run killed) leaves something the next start can go on with, and never mistakes for
  // the package.
  CutDownloadPlace place{run::cut_download_name(ctx.package_name),
                         run::cut_download_record_name(ctx.package_name),
                         std::chrono::seconds(settings.cut_download_max_age_secs)};
  std::optional<CutDownloadRecord> release;
  if (settings.cut_download_max_age_secs > 0) {
    if (signature) {
      release = CutDownloadRecord{*size, release_by_signature(*signature)};
    } else if (auto when = session.modified_time(ctx.package_name)) {
      release = CutDownloadRecord{*size, release_by_time(*when)};
    }
  }
  uint64_t kept = 0;
  if (release) kept = take_cut_download(place, *release, platform::now());
  // Without a record a later start could not tell what the bytes are: it gets none, and
  // the package is written under its own name from the first byte.
  const bool for_later = release && write_cut_download_record(place, *release);
  if (!for_later) {
    drop_cut_download(place);
    kept = 0;
  }
  const std::string& target = for_later ? place.partial : ctx.package_name;

  // A package that will be checked against its signature is guarded from here to the end
  // of its extraction: nobody else may write, delete or rename it, and the extraction reads
  // through this very handle, so the bytes installed are the bytes checked. Read as well as
  // written: a download that goes on compares the bytes it asks for again with the kept ones.
  auto file = hasher ? platform::create_guarded(target, /*truncate=*/kept == 0)
                     : platform::open_file(target,
                                           platform::OpenOptions{.write = true,
                                                                 .create = true,
                                                                 .truncate = kept == 0,
                                                                 .read = true});
  if (!file) {
    std::string why = file.error().text();
    drop_cut_download(place);
    return run::fail_locally_to_error_mode(
        util::format("Error al crear el archivo local: {}", why));
  }
  if (hasher && kept > 0) {
    if (auto hashed = hash_kept(*file, kept, *hasher); !hashed) {
      std::string why = hashed.error().text();
      drop_cut_download(place);
      return run::fail_locally_to_error_mode(
        util::format("Error al crear el archivo local: {}", why));
    }
  }

  // A broken transfer does not stop the run. When every announced byte arrived and only the
  // closing failed, the installation still gets its chance; a package that came short or
  // long is not worth trying to extract: the driver skips straight to the finish step.
  ftp::RetrievalOptions options;
  options.expected_size = *size;
  options.chunk_bytes = settings.copy_chunk_bytes;
  // The hash is taken on a second thread, so that the receiving does not wait on it. The
  // bytes are received straight into its ring, so that handing them over copies nothing.
  std::optional<transfer::HashThread> hashing;
  if (hasher) {
    hashing.emplace(*hasher);
    options.read_into = [&hashing](size_t most) { return hashing->free_space(most); };
  }
  // The bar counts the bytes in the file: a download from byte 0 again moves it only once
  // it passes where the first one stopped.
  uint64_t at = kept;
  bar.advance(kept);
  options.on_received = [&bar, &hashing, &at](std::span<const uint8_t> bytes) {
    at += bytes.size();
    if (at > bar.position()) bar.advance(at - bar.position());
    if (hashing) hashing->feed(bytes);
  };

  // A line that drops mid-download costs the bytes still missing, not the whole package.
  ftp::ResumePolicy policy;
  policy.max_resumes = settings.download_resumes;
  policy.reconnect = [&]() -> std::expected<ftp::FtpSession, ftp::FtpError> {
    auto fresh = open_ftp_session(settings);
    if (!fresh) return std::unexpected(ftp::FtpError::connection(fresh.error().text));
    if (auto entered = fresh->change_folder(ctx.server_folder); !entered)
      return std::unexpected(entered.error());
    return std::move(*fresh);
  };
  bool from_pieces = kept > 0;
  policy.on_event = [&](const ftp::ResumeEvent& event) {
    bar.break_line();
    if (event.kind == ftp::ResumeEvent::Kind::Resume) {
      from_pieces = true;
      platform::console::err(util::format(
          "⚠️  Descarga interrumpida en {} de {} bytes: {}. Reanudando (intento {} de {})...\n",
          event.offset, *size, event.why, event.attempt, event.most));
      return;
    }
    platform::console::err(util::format(
        "⚠️  El servidor no permite reanudar la descarga: {}. Se descarga de nuevo completa...\n",
        event.why));
    // The hash starts over with the package's first byte.
    from_pieces = false;
    at = 0;
    transfer::start_hash_over(hashing, hasher);
  };
  auto copied = ftp::retrieve_resuming(session, ctx.package_name, *file, kept, options, policy);
  // Whatever the transfer's end, every byte written is hashed and the thread gone before
  // the caller reads the hash.
  if (hashing) hashing->finish();
  bar.draw_final();
  if (pieced) *pieced = from_pieces;
  if (!copied) {
    std::string why = copied.error().text();
    platform::console::err(util::format("Error al descargar el archivo: {}\n", why));
    std::string failure = util::format("Error al descargar el archivo: {}", why);
    if (!copied.error().whole()) {
      (void)file->close();
      if (!for_later) {
        // The bytes are under the package's name already, for the finish step to remove.
      } else if (copied.error().kind != ftp::RetrievalFailure::Kind::TooLong) {
        platform::console::out(util::format(
            "Descarga parcial conservada para el proximo inicio: {} de {} bytes\n",
            copied.error().received, *size));
      } else {
        // Nothing a later start could go on with: the bytes go under the package's name,
        // for the finish step to remove as ever.
        (void)platform::rename_replace(place.partial, ctx.package_name);
        drop_cut_download(place);
      }
      return run::stop(run::Stop::Kind::SkipInstallation, std::move(failure));
    }
    // A whole package is still installed; the application hears of the failure at the launch.
    ctx.set_pending_failure(std::move(failure));
  }
  if (!for_later) return std::move(*file);
  // Whole: the package under its own name, still open (and still guarded).
  if (auto renamed = platform::rename_open_file(*file, place.partial, ctx.package_name);
      !renamed) {
    std::string why = renamed.error().text();
    (void)file->close();
    drop_cut_download(place);
    return run::fail_locally_to_error_mode(
        util::format("Error al crear el archivo local: {}", why));
  }
  drop_cut_download(place);  // the record alone now
  return std::move(*file);
}

}  // namespace retrieval
