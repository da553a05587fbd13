#include "retrieval/download.h"

#include <vector>

#include "platform/console.h"
#include "retrieval/progress_bar.h"
#include "util/format.h"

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

// Retrieves the file and copies it into `file` through one buffer, reused for the whole
// transfer, advancing the bar once per chunk written.
std::expected<void, FtpError> copy_package(FtpSession& session, const std::string& name,
                                           platform::File& file, ProgressBar& bar,
                                           size_t chunk_bytes) {
  auto data = session.retrieve(name);
  if (!data) return std::unexpected(data.error());
  std::vector<uint8_t> buffer(chunk_bytes > 0 ? chunk_bytes : 8192);
  std::expected<void, FtpError> copied;
  for (;;) {
    auto n = data->read(buffer);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    auto written = file.write_all(std::span<const uint8_t>(buffer.data(), *n));
    if (!written) {
      copied = std::unexpected(FtpError::connection(written.error()));
      break;
    }
    bar.advance(*n);
  }
  bar.draw_final();
  // After a failed read or write the data connection is dropped with `data`, and the
  // transfer's closing reply is left unread.
  if (!copied) return copied;
  return session.finish_retrieval(std::move(*data));
}

}  // namespace

StepOutcome download_package(FtpSession& session, RunContext& ctx, const UpdaterSettings& settings,
                             std::optional<platform::File>& local_file) {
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

  auto file = platform::create_for_write(ctx.package_name);
  if (!file) {
    std::string why = file.error().text();
    console::err(util::format("Error al crear el archivo local: {}\n", why));
    return Abort{util::format("Error al crear el archivo local: {}", why)};
  }

  // A broken transfer does not stop the run: what arrived stays in the file and the
  // installation still gets its chance.
  if (auto copied = copy_package(session, ctx.package_name, *file, bar, settings.copy_chunk_bytes);
      !copied) {
    std::string why = copied.error().text();
    console::err(util::format("Error al descargar el archivo: {}\n", why));
    ctx.set_pending_failure(util::format("Error al descargar el archivo: {}", why));
  }
  local_file = std::move(*file);
  return Proceed{};
}

void close_ftp_session(FtpSession& session, RunContext& ctx) {
  if (auto quit = session.quit(); !quit) {
    std::string why = quit.error().text();
    console::err(util::format("Error al cerrar la conexion FTP: {}\n", why));
    ctx.set_pending_failure(util::format("Error al cerrar la conexion FTP: {}", why));
  }
}
