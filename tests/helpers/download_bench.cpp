// Runs only the retrieval steps of a run (open the session, choose the package folder,
// download with the progress bar, close), against a server named on the command line, so
// that the download can be timed and measured without the installation around it.
//
//   download_bench HOST PORT APP_NAME [SIGNING_KEY]
//
// With SIGNING_KEY (the base64 line of a minisign public key) the package is hashed as it
// arrives and its .minisig fetched and checked, as a build with that key does. The package
// lands in the working folder. Exit status 0 after a clean download (and a valid signature).
#include <cstdlib>
#include <optional>
#include <string>

#include "driver/settings.h"
#include "platform/console.h"
#include "retrieval/download.h"
#include "retrieval/package_folder.h"
#include "retrieval/package_signature.h"
#include "retrieval/server_session.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    platform::console::err("usage: download_bench HOST PORT APP_NAME [SIGNING_KEY]\n");
    return 2;
  }
  run::UpdaterSettings settings = driver::built_in_settings();
  settings.server_host = argv[1];
  settings.server_port = static_cast<uint16_t>(std::atoi(argv[2]));
  settings.signing_key = argc == 5 ? argv[4] : "";

  run::RunContext ctx;
  ctx.app_name = argv[3];

  std::optional<signing::FileHasher> hasher;
  if (!settings.signing_key.empty()) hasher.emplace();
  auto session = retrieval::open_ftp_session(settings);
  if (!session || !retrieval::choose_package_folder(*session, ctx, settings)) return 1;
  auto file = retrieval::download_package(*session, ctx, settings, hasher ? &*hasher : nullptr);
  if (!file) return 1;
  if (hasher && !retrieval::check_package_signature(*session, ctx, settings, hasher->finish()))
    return 1;
  retrieval::close_ftp_session(*session, ctx);
  return ctx.pending_failure ? 1 : 0;
}
