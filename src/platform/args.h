// The command line as UTF-8 texts.
#ifndef VELMORA_PLATFORM_ARGS_H_
#define VELMORA_PLATFORM_ARGS_H_

#include <string>
#include <vector>

namespace platform {

/// The program's arguments, its own name first, as UTF-8. On Windows they are read from the
/// wide command line, so that names outside the ANSI code page arrive intact.
std::vector<std::string> command_line_args(int argc, char** argv);

}  // namespace platform

#endif  // VELMORA_PLATFORM_ARGS_H_
