/*
 * Copies the arguments byte for byte, without checking that they are UTF-8.
 */
#include "platform/args.h"

namespace platform {

std::vector<std::string> command_line_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
