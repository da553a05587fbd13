#include "retrieval/ftp_session.h"

#include <chrono>

#include "platform/console.h"
#include "platform/unicode.h"
#include "util/format.h"

namespace {

FtpLimits limits_of(const UpdaterSettings& settings) {
  FtpLimits limits;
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

StepOutcome open_ftp_session(const UpdaterSettings& settings, std::optional<FtpSession>& session) {
  return open_ftp_session(settings, platform::resolve_endpoint, session);
}

StepOutcome open_ftp_session(const UpdaterSettings& settings, const EndpointResolver& resolve,
                             std::optional<FtpSession>& session) {
  std::string endpoint = util::format("{}:{}", settings.server_host, settings.server_port);
  FtpLimits limits = limits_of(settings);

  auto addresses = resolve(endpoint);
  if (!addresses) {
    std::string why = addresses.error().text();
    console::err(util::format("Error al resolver la direccin del servidor: {}\n", why));
    return Abort{util::format("Error al resolver la direccin del servidor: {}", why)};
  }
  if (addresses->empty()) {
    console::err("No se pudo resolver la direccin del servidor\n");
    return Abort{"No se pudo resolver la direccin del servidor"};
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
      console::err(util::format("Error al conectar al servidor {}: {}\n", endpoint, why));
      return Abort{util::format("Error al conectar al servidor: {}", why)};
    }
    console::out(util::format("Conexin TCP exitosa al servidor: {}\n", endpoint));
  }

  auto connected = FtpSession::connect(address, limits);
  if (!connected) {
    std::string why = connected.error().text();
    console::err(util::format("Error al conectar al servidor FTP: {}\n", why));
    return Abort{util::format("Error al conectar al servidor FTP: {}", why)};
  }

  if (auto logged_in = connected->login(settings.ftp_user, settings.ftp_password); !logged_in) {
    std::string why = logged_in.error().text();
    console::err(util::format("Error al iniciar sesin en el servidor FTP: {}\n", why));
    return Abort{util::format("Error al iniciar sesin en el servidor FTP: {}", why)};
  }

  // Data connections are extended passive from here on: the client speaks no other mode.

  if (auto binary = connected->set_binary_type(); !binary)
    return Fatal{binary.error().text()};  // the session is dropped without QUIT

  session.emplace(std::move(*connected));
  return Proceed{};
}

StepOutcome choose_package_folder(FtpSession& session, RunContext& ctx) {
  auto listing = session.list();
  if (!listing) return Fatal{listing.error().text()};

  // The first line that holds the application's name, in any letter case: folder names
  // on the server need not match the name the updater was started with.
  std::string wanted = platform::to_lower_unicode(ctx.base_name);
  const std::string* match = nullptr;
  for (const std::string& line : *listing) {
    if (platform::to_lower_unicode(line).find(wanted) != std::string::npos) {
      match = &line;
      break;
    }
  }
  if (!match) {
    console::err(util::format("La carpeta {} no existe en el servidor FTP.\n", ctx.base_name));
    return Abort{util::format("La carpeta {} no existe en el servidor FTP.", ctx.base_name)};
  }

  // The folder is the line from the name to its end: on a Unix-style line that is the last
  // column, the folder's own name.
  size_t at = match->find(ctx.base_name);
  std::string suffix = at == std::string::npos ? "" : match->substr(at + ctx.base_name.size());
  ctx.server_folder = ctx.base_name + suffix;

  if (auto entered = session.change_folder(ctx.server_folder); !entered) {
    std::string why = entered.error().text();
    console::err(util::format("Error al cambiar a la carpeta {}: {}\n", ctx.server_folder, why));
    return Abort{util::format("Error al cambiar a la carpeta {}: {}", ctx.server_folder, why)};
  }

  ctx.package_name = ctx.app_name.find('.') != std::string::npos ? ctx.app_name : ctx.server_folder;
  return Proceed{};
}
