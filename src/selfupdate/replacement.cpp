#include "selfupdate/replacement.h"

#include "platform/fs.h"
#include "platform/process.h"

namespace selfupdate {

namespace {

// cmd expands %NAME% in every line of a batch file, the set lines included; "%%" stands for
// one literal "%". Paths are otherwise written as they are: the quotes of the set lines
// travel with each %SRC%, %DEST% and %BACK%, which protects spaces and & ( ) ^ in them.
std::string batch_literal(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> batch_argument(std::string_view name) {
  if (name.empty() || name.back() == '\\') return std::nullopt;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  return "\"" + batch_literal(std::string(name)) + "\"";
}

ReplacementFiles replacement_files(std::string_view own_path, platform::PathStyle style) {
  return ReplacementFiles{
      .updater = std::string(own_path),
      .new_copy = platform::with_extension(own_path, "tmp", style),
      .backup = platform::with_extension(own_path, "bak", style),
      .script = platform::with_extension(own_path, "update.bat", style),
  };
}

std::string replacement_script(const std::string& new_copy, const std::string& updater,
                               const std::string& backup, std::string_view restart_argument) {
  // The new updater serves the application this run served: started bare, it would serve
  // its built-in one.
  std::string start = "start \"\" %DEST%";
  if (auto argument = batch_argument(restart_argument)) start += " " + *argument;
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      "set SRC=\"" + batch_literal(new_copy) + "\"",
      "set DEST=\"" + batch_literal(updater) + "\"",
      "set BACK=\"" + batch_literal(backup) + "\"",
      // Two echo requests one second apart: the only portable pause in every Windows
      // version's cmd, long enough for the updater to have ended and released its file.
      "ping 127.0.0.1 -n 2 >nul",
      "if exist %BACK% del /f /q %BACK%",
      "if exist %DEST% move /y %DEST% %BACK%",
      "move /y %SRC% %DEST%",
      start,
      "del \"%~f0\"",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::expected<void, platform::SysError> start_replacement(const std::string& own_path,
                                                          const std::string& new_copy_path,
                                                          std::string_view restart_argument) {
  ReplacementFiles files = replacement_files(own_path);
  std::string text =
      replacement_script(new_copy_path, files.updater, files.backup, restart_argument);
  // Written whole, in one write, before cmd is there to read it.
  if (auto written = platform::write_file(files.script, text); !written)
    return std::unexpected(written.error());
  return platform::spawn_through_cmd(files.script);
}

}  // namespace selfupdate
