// What a test needs to start one of the Linux tools under tests/support (the real servers):
// Debian's Python, a scratch folder both sides can name, and the Linux form of a path. The
// Windows test binary uses them too when it runs under Wine, which can start Linux programs.
#ifndef VELMORA_TESTS_SUPPORT_LINUX_TOOL_H_
#define VELMORA_TESTS_SUPPORT_LINUX_TOOL_H_

#include <string>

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
/// A fresh folder name under work_base(), starting with `prefix`.
std::string fresh_work_folder(const std::string& prefix);

}  // namespace test_tools

#endif  // VELMORA_TESTS_SUPPORT_LINUX_TOOL_H_
