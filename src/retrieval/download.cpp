#include "retrieval/download.h"

#include "ftp/file_retrieval.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "transfer/hash_thread.h"
#include "transfer/progress_bar.h"
#include "util/format.h"

namespace retrieval {

run::StepResult<platform::File> download_package(ftp::FtpSession& session, run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 signing::FileHasher* hasher) {
  auto size = session.size(ctx.package_name);
  if (!size) {
    std::string why = size.error().text();
    return run::fail_to_error_mode(util::format("Error al obtener el tamano del archivo: {}", why));
  }
  platform::console::out(util::format("Tamano del archivo: {} bytes\n", *size));

  auto style = transfer::make_progress_style(settings.progress_template, settings.progress_chars);
  if (!style) return run::stop(run::Stop::Kind::Fatal, style.error());
  transfer::ProgressBar bar = transfer::make_terminal_bar(*size, std::move(*style));

  // A package that will be checked against its signature is guarded from here to the end
  // of its extraction: nobody else may write, delete or rename it, and the extraction reads
  // through this very handle, so the bytes installed are the bytes checked.
  auto file = hasher ? platform::create_guarded(ctx.package_name)
                     : platform::create_for_write(ctx.package_name);
  if (!file) {
    std::string why = file.error().text();
    return run::fail_to_error_mode(util::format("Error al crear el archivo local: {}", why));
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
  options.on_received = [&bar, &hashing](std::span<const uint8_t> bytes) {
    bar.advance(bytes.size());
    if (hashing) hashing->feed(bytes);
  };
  auto copied = ftp::retrieve_to_file(session, ctx.package_name, *file, options);
  // Whatever the transfer's end, every byte written is hashed and the thread gone before
  // the caller reads the hash.
  if (hashing) hashing->finish();
  bar.draw_final();
  if (!copied) {
    std::string why = copied.error().text();
    platform::console::err(util::format("Error al descargar el archivo: {}\n", why));
    std::string failure = util::format("Error al descargar el archivo: {}", why);
    // The file is closed here, so that the finish step can remove it.
    if (!copied.error().whole())
      return run::stop(run::Stop::Kind::SkipInstallation, std::move(failure));
    // A whole package is still installed; the application hears of the failure at the launch.
    ctx.set_pending_failure(std::move(failure));
  }
  return std::move(*file);
}

}  // namespace retrieval
