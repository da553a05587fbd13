// Runs the retrieval part of a run (open the session, the self-update check, choose the
// package folder, download with the progress bar, check the signature, close), through the
// driver's own retrieval, against a server named on the command line, so that the download
// can be timed and measured without the installation around it.
//
//   download_bench HOST PORT APP_NAME [SIGNING_KEY]
//
// With SIGNING_KEY (the base64 line of a minisign public key) the package is hashed as it
// arrives and its .minisig fetched and checked, as a build with that key does. The package
// lands in the working folder. Exit status 0 after a clean download (and a valid signature).
#include <cstdlib>
#include <optional>
#include <string>

#include "driver/run.h"
#include "driver/settings.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    console::err("usage: download_bench HOST PORT APP_NAME [SIGNING_KEY]\n");
    return 2;
  }
  UpdaterSettings settings = built_in_settings();
  settings.server_host = argv[1];
  settings.server_port = static_cast<uint16_t>(std::atoi(argv[2]));
  settings.signing_key = argc == 5 ? argv[4] : "";

  RunContext ctx;
  ctx.app_name = argv[3];
  ctx.base_name = ctx.app_name.substr(0, ctx.app_name.find('.'));

  std::optional<platform::File> file;
  bool restarted = false;
  StepOutcome retrieved = driver::retrieve_package(
      ctx, settings, [] { return platform::own_executable_path(); }, file, restarted);
  if (!std::holds_alternative<Proceed>(retrieved) || restarted || !file) return 1;
  return ctx.error_flag ? 1 : 0;
}
