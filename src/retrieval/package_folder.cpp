#include "retrieval/package_folder.h"

#include "platform/console.h"
#include "platform/unicode.h"
#include "run/package_name.h"
#include "util/format.h"

namespace retrieval {

std::optional<std::string> package_folder_from_listing(const std::vector<std::string>& listing,
                                                       const std::string& base_name) {
  std::string wanted = platform::to_lower_unicode(base_name);
  const std::string* first_holding = nullptr;
  for (const std::string& line : listing) {
    std::string lower = platform::to_lower_unicode(line);
    // An entry named like the application: the whole line (a bare list of names) or its
    // last column, after white space. Its folder is the application's name itself, even
    // when an earlier column (the owner, say) holds the name too.
    if (!wanted.empty() && lower.ends_with(wanted)) {
      size_t before = lower.size() - wanted.size();
      if (before == 0 || lower[before - 1] == ' ' || lower[before - 1] == '\t') return base_name;
    }
    if (!first_holding && lower.find(wanted) != std::string::npos) first_holding = &line;
  }
  if (!first_holding) return std::nullopt;

  // Otherwise the first line that holds the name: folder names on the server need not match
  // the name the updater was started with. The folder is the line from the name to its
  // end: on a Unix-style line that is the last column, the folder's own name.
  size_t at = first_holding->find(base_name);
  return at == std::string::npos ? base_name : first_holding->substr(at);
}

run::StepResult<> choose_package_folder(ftp::FtpSession& session, run::RunContext& ctx,
                                        const run::UpdaterSettings& settings) {
  // A listing that fails (no EPSV, a data port a firewall blocks, LIST refused) leaves the
  // run without a package but not without its application: it starts in error mode.
  auto listing = session.list();
  if (!listing) {
    std::string why = listing.error().text();
    return run::fail_to_error_mode(
        util::format("Error al listar las carpetas del servidor FTP: {}", why));
  }

  std::optional<std::string> folder = package_folder_from_listing(*listing, ctx.base_name());
  if (!folder) {
    return run::fail_to_error_mode(
        util::format("La carpeta {} no existe en el servidor FTP.", ctx.base_name()));
  }
  ctx.server_folder = std::move(*folder);

  if (auto entered = session.change_folder(ctx.server_folder); !entered) {
    std::string why = entered.error().text();
    return run::fail_to_error_mode(
        util::format("Error al cambiar a la carpeta {}: {}", ctx.server_folder, why));
  }

  ctx.package_name = ctx.app_name.find('.') != std::string::npos ? ctx.app_name : ctx.server_folder;
  // A name taken from the server's listing becomes a local file: it must stay a plain name
  // in the working folder, whatever the line held.
  return run::check_package_name(ctx.package_name, ctx, settings);
}

}  // namespace retrieval
