#include "retrieval/server_session.h"

#include <chrono>

#include "platform/console.h"
#include "util/format.h"

namespace retrieval {

namespace {

ftp::FtpLimits limits_of(const run::UpdaterSettings& settings) {
  ftp::FtpLimits limits;
  limits.connect = std::chrono::seconds(settings.connect_timeout_secs);
  limits.inactivity = std::chrono::seconds(settings.inactivity_timeout_secs);
  limits.reply_time = std::chrono::milliseconds(settings.reply_timeout_ms);
  limits.reply_bytes = settings.max_reply_bytes;
  limits.listing_line_bytes = settings.max_listing_line_bytes;
  limits.listing_lines = settings.max_listing_lines;
  limits.listing_bytes = settings.max_listing_bytes;
  limits.pace_bytes = settings.min_transfer_bytes;
  limits.pace_window = std::chrono::milliseconds(settings.transfer_window_ms);
  return limits;
}

}  // namespace

run::StepResult<ftp::FtpSession> open_ftp_session(const run::UpdaterSettings& settings) {
  return open_ftp_session(settings, platform::resolve_endpoint);
}

run::StepResult<ftp::FtpSession> open_ftp_session(const run::UpdaterSettings& settings,
                                                  const EndpointResolver& resolve) {
  std::string endpoint = util::format("{}:{}", settings.server_host, settings.server_port);
  ftp::FtpLimits limits = limits_of(settings);

  auto addresses = resolve(endpoint);
  // "direccin" (sic): the text users know, pinned by the tests.
  if (!addresses) {
    std::string why = addresses.error().text();
    return run::fail_to_error_mode(
        util::format("Error al resolver la direccin del servidor: {}", why));
  }
  if (addresses->empty()) {
    return run::fail_to_error_mode("No se pudo resolver la direccin del servidor");
  }
  // Only the first address serves, for the probe and the session alike; the others are
  // never tried.
  const platform::SocketAddress address = addresses->front();

  // A plain connection first, closed at once, so that an unreachable server is reported
  // as such before any FTP is spoken.
  {
    auto probe = platform::connect_tcp(address, limits.connect);
    if (!probe) {
      std::string why = probe.error().text();
      return run::fail_to_error_mode(
          util::format("Error al conectar al servidor {}: {}", endpoint, why),
          util::format("Error al conectar al servidor: {}", why));
    }
    platform::console::out(util::format("Conexin TCP exitosa al servidor: {}\n", endpoint));
  }

  auto connected = ftp::FtpSession::connect(address, limits);
  if (!connected) {
    std::string why = connected.error().text();
    return run::fail_to_error_mode(util::format("Error al conectar al servidor FTP: {}", why));
  }

  if (auto logged_in = connected->login(settings.ftp_user, settings.ftp_password); !logged_in) {
    std::string why = logged_in.error().text();
    return run::fail_to_error_mode(
        util::format("Error al iniciar sesin en el servidor FTP: {}", why));
  }

  // Data connections are extended passive from here on: the client speaks no other mode.

  // A server that refuses binary mode is server trouble like any other: the application
  // still starts, in error mode. The session is dropped without QUIT.
  if (auto binary = connected->set_binary_type(); !binary) {
    std::string why = binary.error().text();
    return run::fail_to_error_mode(
        util::format("Error al establecer el modo binario en el servidor FTP: {}", why));
  }

  return std::move(*connected);
}

void close_ftp_session(ftp::FtpSession& session, run::RunContext& ctx) {
  if (auto quit = session.quit(); !quit) {
    std::string why = quit.error().text();
    platform::console::err(util::format("Error al cerrar la conexion FTP: {}\n", why));
    ctx.set_pending_failure(util::format("Error al cerrar la conexion FTP: {}", why));
  }
}

}  // namespace retrieval
