// A stand-in for cmd.exe in the native build's tests of the self-update: it only records
// how it was started, since a batch script cannot run here.
#ifndef VELMORA_TESTS_SUPPORT_RECORDING_CMD_H_
#define VELMORA_TESTS_SUPPORT_RECORDING_CMD_H_

#include <string>

namespace test_env {

/// Writes a "cmd" into `folder` that records its arguments, one a line, in a file beside
/// itself (written whole once the arguments are in), and puts `folder` first on PATH. The
/// caller restores PATH. Returns the record's path. POSIX only.
std::string install_recording_cmd(const std::string& folder);

/// Waits (a few seconds at most) for `path` to exist and returns its content, or
/// "(nothing recorded)".
std::string wait_for_record(const std::string& path);

}  // namespace test_env

#endif  // VELMORA_TESTS_SUPPORT_RECORDING_CMD_H_
