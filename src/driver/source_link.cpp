/*
 * Lets the steps of an update run against either an FTP or an HTTPS source through one set of
 * calls. open_link turns a source into a SourceLink, a variant holding either a live FTP session
 * or just the HTTPS source, and the later functions look at which one it holds and forward to the
 * matching retrieval or self-update code. Package folder and name travel between the steps in the
 * RunContext: open_link fills them in for HTTPS, choose_package_on for FTP, so both must have run
 * before a signature or package is fetched.
 */
#include "driver/source_link.h"

#include "platform/console.h"
#include "platform/https.h"
#include "retrieval/download.h"
#include "retrieval/https_download.h"
#include "retrieval/package_folder.h"
#include "retrieval/package_signature.h"
#include "retrieval/server_session.h"
#include "run/package_name.h"
#include "util/format.h"

namespace driver {

namespace {

// Only the HTTPS client is built in: a plain-HTTP source is given up with its reason.
run::StepResult<SourceLink> open_https(const run::Source& source, run::RunContext& ctx,
                                       const run::UpdaterSettings& settings) {
  std::string shown = run::source_text(source);
  if (source.kind != run::SourceKind::Https)
    return run::fail_to_error_mode(
        util::format("La fuente {} no se puede usar: esta version solo descarga por ftp:// y "
                     "https://",
                     shown));
  // The layout of the FTP server, without its listing: the folder is the application's name.
  ctx.server_folder = ctx.base_name();
  // An application name with a dot is taken as the package file itself, so "tarvion.zip" stays as
  // it is; one without a dot, such as "ventas", uses the folder's name for the package too.
  ctx.package_name = ctx.app_name.find('.') != std::string::npos ? ctx.app_name : ctx.server_folder;
  // Checked before the probe, so a refused name ends the step without contacting the server.
  if (auto allowed = run::check_package_name(ctx.package_name, ctx, settings); !allowed)
    return std::unexpected(allowed.error());

  platform::console::out(util::format("Conectando a la fuente HTTPS: {}\n", shown));
  auto probe = retrieval::probe_https(source, ctx.server_folder, ctx.package_name, settings);
  if (!probe) {
    using Kind = platform::https::Failure::Kind;
    const platform::https::Failure& failure = probe.error();
    // These two kinds are reported as a failure to connect; the other kinds, apart from the range
    // ones below, are reported as a package that is not at the source.
    if (failure.kind == Kind::Connection || failure.kind == Kind::TimedOut)
      return run::fail_to_error_mode(
          util::format("Error al conectar a la fuente {}: {}", shown, failure.text()),
          util::format("Error al conectar a la fuente: {}", failure.text()));
    // A server that answers a range with the whole file or another part holds the package
    // all the same: the full download does not ask for a range.
    if (failure.kind != Kind::RangeIgnored && failure.kind != Kind::RangeMismatch)
      return run::fail_to_error_mode(util::format("El paquete {}/{} no esta en la fuente: {}",
                                                  ctx.server_folder, ctx.package_name,
                                                  failure.text()));
  }
  platform::console::out(util::format("Conexion HTTPS exitosa a la fuente: {}\n", shown));
  // The link keeps no connection, only the source from which each later HTTPS step works.
  return HttpsLink{source};
}

// Only the path is read from the source: host and port come from the settings, so these must
// already have passed through settings_for_source.
run::StepResult<SourceLink> open_ftp(const run::Source& source,
                                     const run::UpdaterSettings& settings) {
  auto session = retrieval::open_ftp_session(settings);
  if (!session) return std::unexpected(session.error());
  if (!source.path.empty()) {
    if (auto entered = session->change_folder(source.path); !entered) {
      std::string why = entered.error().text();
      return run::fail_to_error_mode(
          util::format("Error al cambiar a la carpeta {}: {}", source.path, why));
    }
  }
  // The session is moved into the link, which owns it from here on; the path is kept for
  // choose_package_on to build the full folder.
  return FtpLink{std::move(*session), source.path};
}

}  // namespace

// Works on a copy, so the caller's settings stay as they were for the next source. An HTTPS source
// changes nothing, as its calls receive the source itself.
run::UpdaterSettings settings_for_source(const run::Source& source,
                                         const run::UpdaterSettings& settings) {
  run::UpdaterSettings here = settings;
  if (source.kind == run::SourceKind::Ftp) {
    here.server_host = source.host;
    here.server_port = source.port;
  }
  return here;
}

run::StepResult<SourceLink> open_link(const run::Source& source, run::RunContext& ctx,
                                      const run::UpdaterSettings& settings) {
  if (source.kind == run::SourceKind::Ftp) return open_ftp(source, settings);
  return open_https(source, ctx, settings);
}

run::StepResult<selfupdate::UpdaterKept> check_self_update_on(
    SourceLink& link, const std::string& own_path, const std::string& restart_argument,
    const run::UpdaterSettings& settings) {
  if (auto* ftp = std::get_if<FtpLink>(&link))
    return selfupdate::check_self_update(ftp->session, own_path, restart_argument, settings);
  // A link that is not FTP must hold an HttpsLink; otherwise std::get throws
  // std::bad_variant_access.
  return selfupdate::check_self_update_https(std::get<HttpsLink>(link).source, own_path,
                                             restart_argument, settings);
}

run::StepResult<> choose_package_on(SourceLink& link, run::RunContext& ctx,
                                    const run::UpdaterSettings& settings) {
  auto* ftp = std::get_if<FtpLink>(&link);
  // Nothing to choose over HTTPS: open_https has already set the folder and the package name.
  if (!ftp) return {};
  auto chosen = retrieval::choose_package_folder(ftp->session, ctx, settings);
  // The folder as a session opened again mid-download reaches it from its login folder.
  if (chosen && !ftp->folder.empty()) ctx.server_folder = ftp->folder + "/" + ctx.server_folder;
  return chosen;
}

std::expected<std::string, signing::Error> fetch_signature_on(
    SourceLink& link, const run::RunContext& ctx, const run::UpdaterSettings& settings) {
  // The FTP call is given no folder, so it relies on the one the session is in after
  // choose_package_on; the HTTPS call names the folder explicitly.
  if (auto* ftp = std::get_if<FtpLink>(&link))
    return retrieval::fetch_signature(ftp->session, ctx.package_name);
  return retrieval::fetch_signature_https(std::get<HttpsLink>(link).source, ctx.server_folder,
                                          ctx.package_name, settings);
}

run::StepResult<platform::File> download_on(SourceLink& link, run::RunContext& ctx,
                                            const run::UpdaterSettings& settings,
                                            signing::FileHasher* hasher,
                                            const std::string* signature, bool* pieced) {
  if (auto* ftp = std::get_if<FtpLink>(&link))
    return retrieval::download_package(ftp->session, ctx, settings, hasher, signature, pieced);
  auto file =
      retrieval::download_package_https(std::get<HttpsLink>(link).source, ctx, settings, hasher,
                                        signature, pieced);
  if (file) return std::move(*file);
  // A failure on this machine goes to error mode, while one of the transfer only skips the
  // installation, with its text both shown on the console and carried in the stop.
  if (file.error().local) return run::fail_locally_to_error_mode(file.error().text);
  // As on the FTP road: a package that did not come whole is not installed.
  platform::console::err(file.error().text + "\n");
  return run::stop(run::Stop::Kind::SkipInstallation, file.error().text);
}

// Does nothing for an HTTPS link, so callers can close either kind without checking.
void close_link(SourceLink& link, run::RunContext& ctx) {
  if (auto* ftp = std::get_if<FtpLink>(&link)) retrieval::close_ftp_session(ftp->session, ctx);
}

}  // namespace driver
