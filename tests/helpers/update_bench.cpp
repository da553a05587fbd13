// Runs one whole run of the updater (the driver's own sequence, from the banner to the
// launch) against a server and a signing key named on the command line, with the waits of
// the full road at zero, so that the delta road and the full download can be timed side by
// side by bench/delta.sh without the seconds of waiting that only the full road has:
//
//   update_bench HOST PORT SIGNING_KEY delta|full [ARG ...]
//
// "delta" sets UPDATER_DELTA's road on, "full" off; both skip an unchanged package as
// UPDATER_SKIP_UNCHANGED does. The archive password and everything else are the build's.
// The ARGs are the updater's own (the application's name). Place a copy in the application's
// folder, as velmora_pull would be. Exit status as velmora_pull's.
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/built_in_settings.h"
#include "driver/run.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  if (args.size() < 5 || (args[4] != "delta" && args[4] != "full")) {
    platform::console::err("usage: update_bench HOST PORT SIGNING_KEY delta|full [ARG ...]\n");
    return 2;
  }
  run::UpdaterSettings settings = driver::built_in_settings();
  settings.server_host = args[1];
  settings.server_port = static_cast<uint16_t>(std::atoi(args[2].c_str()));
  settings.signing_key = args[3];
  settings.skip_unchanged = true;
  settings.delta_updates = args[4] == "delta";
  // The full road's fixed waits: 2 s after the download, 10 s before the first extraction
  // attempt, 1 s once the package is readable. The delta road has none.
  settings.release_wait_secs = 0;
  settings.settle_wait_secs = 0;
  settings.available_pause_secs = 0;

  std::vector<std::string> run_args = {args[0]};
  run_args.insert(run_args.end(), args.begin() + 5, args.end());
  return driver::run_main(run_args, settings,
                          [] { return platform::own_executable_path(); });
}
