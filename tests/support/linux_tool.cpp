#include "tests/support/linux_tool.h"

#include <random>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace test_tools {

#ifdef _WIN32
// Under Wine the Linux file system is the Z: drive.
const char* python() {
  return "Z:\\usr\\bin\\python3";
}
std::string work_base() {
  return "Z:\\tmp";
}
std::string linux_path(std::string path) {
  if (path.size() >= 3 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}
#else
const char* python() {
  return "/usr/bin/python3";
}
std::string work_base() {
  return platform::temp_dir();
}
std::string linux_path(std::string path) {
  return path;
}
#endif

// The script lies in the source tree, three levels above the test binary
// (<source>/build/<preset>/velmora_tests).
std::string support_script(const char* name) {
  std::string dir = platform::own_executable_path().value_or("");
  for (int i = 0; i < 3; ++i) dir = platform::parent_path(dir).value_or("");
  return linux_path(platform::join_path(
      platform::join_path(platform::join_path(dir, "tests"), "support"), name));
}

std::string read_small_file(const std::string& path) {
  auto file = platform::open_for_read(path);
  if (!file) return {};
  uint8_t buf[256];
  auto n = file->read(buf);
  return n ? std::string(reinterpret_cast<const char*>(buf), *n) : std::string();
}

std::string fresh_work_folder(const std::string& prefix) {
  std::random_device rd;
  return platform::join_path(work_base(),
                             prefix + std::to_string(rd()) + "-" + std::to_string(rd()));
}

}  // namespace test_tools
