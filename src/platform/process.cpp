/*
 * Builds Windows command lines as plain text, starting nothing itself.
 */
#include "platform/process.h"

namespace platform {

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  line.push_back('"');
  line.append(program);
  line.push_back('"');
  for (const std::string& arg : args) {
    line.push_back(' ');
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line.push_back('"');
    // Backslashes are held back until the next character shows whether they need doubling.
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // The doubled run stays literal and the extra backslash escapes the quote: one backslash
        // before a quote is written as three.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    // Backslashes before the closing quote are doubled so that they stay literal.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line.push_back('"');
  }
  return line;
}

// The target is inserted unchanged, with no escaping of its characters.
std::string cmd_command_line(std::string_view interpreter, std::string_view target) {
  std::string line;
  line.push_back('"');
  line.append(interpreter);
  line.append("\" /C \"\"");
  line.append(target);
  line.append("\"\"");
  return line;
}

}  // namespace platform
