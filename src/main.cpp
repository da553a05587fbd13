// velmora_pull: brings the application up to date from the update server, then starts it.
#include <string>
#include <vector>

#include "driver/built_in_settings.h"
#include "driver/run.h"
#include "platform/args.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  return driver::run_main(args, driver::built_in_settings(),
                          [] { return platform::own_executable_path(); });
}
