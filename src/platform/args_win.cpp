/*
 * Splits the wide command line and converts each piece to UTF-8.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "platform/args.h"
#include "platform/unicode.h"

namespace platform {

std::vector<std::string> command_line_args(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Falls back to the narrow arguments when the split fails.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  // The array and its strings are one block, freed once after the copies are made.
  LocalFree(wide);
  return args;
}

}  // namespace platform
