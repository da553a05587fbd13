// A stand-in application for the end-to-end tests: it writes the arguments it received, one
// per line as "[arg]", into "launched.txt" in its working folder, so a test can check that
// the launch handed over exactly what it meant to.
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  std::string record;
  for (size_t i = 1; i < args.size(); ++i) record += "[" + args[i] + "]\n";
  record += "end\n";
  return platform::write_file("launched.txt", record) ? 0 : 1;
}
