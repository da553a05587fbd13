// Runs the retrieval part of a run (open the session, the self-update check, choose the
// package folder, download with the progress bar, check the signature, close), through the
// driver's own retrieval, against a server named on the command line, so that the download
// can be timed and measured without the installation around it.
//
//   download_bench [--resumes N] HOST PORT APP_NAME [SIGNING_KEY]
//
// HOST may instead be a list of sources as UPDATER_SOURCES takes it (an https:// one, say),
// which the run then follows; PORT is then not used.
// With SIGNING_KEY (the base64 line of a minisign public key) the package is hashed as it
// arrives and its .minisig fetched and checked, as a build with that key does. With
// --resumes, as a build with UPDATER_RESUME does: a cut download is gone on with up to N
// times in the run, and kept for the next start. The package lands in the working folder.
// Exit status 0 after a clean download (and a valid signature).
#include <cstdlib>
#include <optional>
#include <string>

#include "driver/built_in_settings.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  run::UpdaterSettings settings = driver::built_in_settings();
  if (argc > 2 && std::string(argv[1]) == "--resumes") {
    settings.download_resumes = std::atoi(argv[2]);
    settings.cut_download_max_age_secs = run::UpdaterSettings{}.cut_download_max_age_secs;
    argc -= 2;
    argv += 2;
  }
  if (argc != 4 && argc != 5) {
    platform::console::err(
        "usage: download_bench [--resumes N] HOST PORT APP_NAME [SIGNING_KEY]\n");
    return 2;
  }
  if (std::string(argv[1]).find("://") != std::string::npos) {
    settings.sources = argv[1];
  } else {
    settings.server_host = argv[1];
    settings.server_port = static_cast<uint16_t>(std::atoi(argv[2]));
  }
  settings.signing_key = argc == 5 ? argv[4] : "";

  run::RunContext ctx;
  ctx.app_name = argv[3];

  auto retrieved = driver::retrieve_package(
      ctx, settings, [] { return platform::own_executable_path(); });
  if (!retrieved) return 1;
  return ctx.pending_failure ? 1 : 0;
}
