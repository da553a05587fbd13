// Prints, one a line, the names the run keeps for itself in the application folder with the
// default settings, and the application's support folder: the names no package and no
// UPDATER_APP_NAME may take. The build-settings test holds the configure check and the
// README to this list, so that the list in package_name.cpp stays the only one.
//
//   own_names [UPDATER_FILE]     (default: velmora_pull.exe)
#include <cstdio>
#include <string>

#include "run/package_name.h"
#include "run/run_context.h"
#include "run/settings.h"

int main(int argc, char** argv) {
  run::RunContext ctx;
  ctx.updater_file = argc > 1 ? argv[1] : "velmora_pull.exe";
  const run::UpdaterSettings settings;
  for (const std::string& name : run::run_own_names(ctx, settings))
    std::printf("%s\n", name.c_str());
  std::printf("%s\n", settings.internal_folder.c_str());
  return 0;
}
