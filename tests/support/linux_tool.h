// What a test needs to start one of the Linux tools under tests/support (the real servers):
// Debian's Python, a scratch folder both sides can name, and the Linux form of a path. The
// Windows test binary uses them too when it runs under Wine, which can start Linux programs.
#ifndef VELMORA_TESTS_SUPPORT_LINUX_TOOL_H_
#define VELMORA_TESTS_SUPPORT_LINUX_TOOL_H_

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace test_tools {

/// Debian's Python, as this process names it.
const char* python();
/// Where a tool's scratch folder goes: the temp folder, or Z:\tmp under Wine.
std::string work_base();
/// `path` as the Linux side names it.
std::string linux_path(std::string path);
/// A script of tests/support, as the Linux side names it.
std::string support_script(const char* name);
/// The first bytes of a small file ("" when it cannot be read).
std::string read_small_file(const std::string& path);
/// A tool's log, whole, as far as it is written ("" when it cannot be read).
std::string read_whole_file(const std::string& path);
/// A fresh folder name under work_base(), starting with `prefix`.
std::string fresh_work_folder(const std::string& prefix);

/// Starts a tool with Debian's Python (`args` begin with its script) and waits up to `limit`
/// for the one line it writes into `ready_file` once it serves: its ports, space-separated.
/// An error says why it does not serve: the line it wrote instead, or that it never wrote
/// one (`what` names the tool); `stop_file` is then written, so that it ends if it runs.
std::expected<std::string, std::string> start_tool(const std::vector<std::string>& args,
                                                   const std::string& ready_file,
                                                   const std::string& stop_file,
                                                   std::chrono::seconds limit,
                                                   const std::string& what);

/// Asks a tool started by start_tool to end, and waits up to `limit` for it to say it has
/// (the stop file's ".done" twin).
void stop_tool(const std::string& stop_file, std::chrono::seconds limit);

}  // namespace test_tools

#endif  // VELMORA_TESTS_SUPPORT_LINUX_TOOL_H_
