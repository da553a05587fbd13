#include "retrieval/download.h"

#include "ftp/file_retrieval.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "retrieval/hash_thread.h"
#include "retrieval/progress_bar.h"
#include "util/format.h"

namespace retrieval {

namespace {

// The bar belongs to the terminal itself: it is drawn only when standard error is one, and
// straight onto it, never into the run's stream of messages.
ProgressBar make_bar(uint64_t length, ProgressStyle style) {
  if (!console::is_terminal(console::Stream::Err))
    return ProgressBar(length, std::move(style), nullptr, false);
  bool colors = console::enable_colors(console::Stream::Err);
  auto draw = [](std::string_view frame) {
    console::detail::write_native(console::Stream::Err, frame);
  };
  return ProgressBar(length, std::move(style), draw, colors);
}

}  // namespace

StepOutcome download_package(ftp::FtpSession& session, RunContext& ctx,
                             const UpdaterSettings& settings,
                             std::optional<platform::File>& local_file,
                             signing::FileHasher* hasher) {
  auto size = session.size(ctx.package_name);
  if (!size) {
    std::string why = size.error().text();
    console::err(util::format("Error al obtener el tamano del archivo: {}\n", why));
    return Abort{util::format("Error al obtener el tamano del archivo: {}", why)};
  }
  console::out(util::format("Tamano del archivo: {} bytes\n", *size));

  auto style = make_progress_style(settings.progress_template, settings.progress_chars);
  if (!style) return Fatal{style.error()};
  ProgressBar bar = make_bar(*size, std::move(*style));

  // A package that will be checked against its signature is guarded from here to the end
  // of its extraction: nobody else may write, delete or rename it, and the extraction reads
  // through this very handle, so the bytes installed are the bytes checked.
  auto file = hasher ? platform::create_guarded(ctx.package_name)
                     : platform::create_for_write(ctx.package_name);
  if (!file) {
    std::string why = file.error().text();
    console::err(util::format("Error al crear el archivo local: {}\n", why));
    return Abort{util::format("Error al crear el archivo local: {}", why)};
  }

  // A broken transfer does not stop the run. When every announced byte arrived and only the
  // closing failed, the installation still gets its chance; a package that came short or
  // long is not worth trying to extract: the driver skips straight to the finish step.
  ftp::RetrievalOptions options;
  options.expected_size = *size;
  options.chunk_bytes = settings.copy_chunk_bytes;
  // The hash is taken on a second thread, so that the receiving does not wait on it.
  std::optional<HashThread> hashing;
  if (hasher) hashing.emplace(*hasher);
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
    console::err(util::format("Error al descargar el archivo: {}\n", why));
    ctx.set_pending_failure(util::format("Error al descargar el archivo: {}", why));
    if (!copied.error().whole()) {
      ctx.package_broken = true;
      return Proceed{};  // the file is closed here, so that the finish step can remove it
    }
  }
  local_file = std::move(*file);
  return Proceed{};
}

}  // namespace retrieval
