// Processes: the updater's own path, starting programs and waiting for them.
#ifndef VELMORA_PLATFORM_PROCESS_H_
#define VELMORA_PLATFORM_PROCESS_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

/// Full path of the running program's own file, as the system reports it.
std::expected<std::string, SysError> own_executable_path();

/// The Windows command line for a program and its arguments: the program as named, always
/// in double quotes, then each argument after one space. An argument is quoted when it is
/// empty or holds a space or a tab; inside it every double quote gets a backslash and a run
/// of backslashes before a double quote (inner or closing) is doubled, so the started
/// program splits the line back into exactly these arguments.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

/// The command line that has the command interpreter run one program or batch file:
/// `"<interpreter>" /C ""<target>""`. Unless the text after /C is one quoted name with
/// nothing special in it, cmd removes its first and its last quote and reads the rest as a
/// command; a path holding & ( ) ^ @, such as C:\Program Files (x86)\Vendor\app.exe, would
/// then be split at those characters. The outer pair is the one cmd removes, so the path
/// keeps its own quotes in every case.
std::string cmd_command_line(std::string_view interpreter, std::string_view target);

/// Where a system program given by bare name ("attrib", "cmd") is started from. On Windows
/// ".exe" is appended and the system folder, the Windows folder and then the PATH folders
/// are searched; never the updater's own folder or the working folder, where downloaded
/// files land. On POSIX the PATH folders are searched for the bare name.
std::expected<std::string, SysError> find_system_program(std::string_view bare_name);

/// Starts a program that inherits the console, standard streams, environment and working
/// folder, and does not wait for it. `program` is a path, or a bare name looked up with
/// find_system_program. The new process's handles are released at once.
std::expected<void, SysError> spawn_detached(const std::string& program,
                                             const std::vector<std::string>& args,
                                             bool system_program);

/// Starts the system command interpreter ("cmd", found as find_system_program does) on one
/// program or batch file, with the command line of cmd_command_line, and does not wait for
/// it. On POSIX, where only tests start it, a stand-in "cmd" receives "/C" and `target` as
/// two arguments.
std::expected<void, SysError> spawn_through_cmd(const std::string& target);

/// Runs a system program with an empty standard input and its output captured, and waits
/// for it to end. Returns its exit code.
struct RunResult {
  int exit_code = 0;
  std::string output;
};
std::expected<RunResult, SysError> run_system_program(std::string_view bare_name,
                                                      const std::vector<std::string>& args);

/// Reads and sets the process's environment variables (tests and tools only: the updater
/// reads none of its own).
std::string get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

}  // namespace platform

#endif  // VELMORA_PLATFORM_PROCESS_H_
