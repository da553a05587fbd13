/*
 * Starts and stops the Python tools behind the test servers, using files as the only channel
 * between the two processes. start_tool launches a script and polls its ready file for a line, and
 * stop_tool writes the stop file and polls for its ".done" twin. The remaining functions choose a
 * scratch folder and translate paths, so that a Windows binary under Wine and a Linux script can
 * name the same file.
 */
#include "tests/support/linux_tool.h"

#include <random>
#include <thread>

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
  // Drops the drive, then turns the slashes: "Z:\tmp\a" becomes "/tmp/a". A path on another drive
  // keeps its letter, since only Z: maps to the Linux root.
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

// Makes a single read of at most 256 bytes, enough for a port line or a counter; longer files need
// read_whole_file.
std::string read_small_file(const std::string& path) {
  auto file = platform::open_for_read(path);
  if (!file) return {};
  uint8_t buf[256];
  auto n = file->read(buf);
  return n ? std::string(reinterpret_cast<const char*>(buf), *n) : std::string();
}

std::string read_whole_file(const std::string& path) {
  auto file = platform::open_for_read(path);
  std::string text;
  uint8_t buf[4096];
  // A failed open skips the loop, and a failed read ends it with whatever was gathered so far.
  while (file) {
    auto n = file->read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  return text;
}

std::string fresh_work_folder(const std::string& prefix) {
  // Two random numbers make a clash between parallel test runs unlikely. Only a name is returned;
  // the caller creates the folder.
  std::random_device rd;
  return platform::join_path(work_base(),
                             prefix + std::to_string(rd()) + "-" + std::to_string(rd()));
}

std::expected<std::string, std::string> start_tool(const std::vector<std::string>& args,
                                                   const std::string& ready_file,
                                                   const std::string& stop_file,
                                                   std::chrono::seconds limit,
                                                   const std::string& what) {
  if (auto started = platform::spawn_detached(python(), args, false); !started)
    return std::unexpected(std::string("cannot start ") + python() + ": " +
                           started.error().text());
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The timeout is the default reason, replaced below if the tool writes a reason of its own.
  std::string why = what + " did not start within " + std::to_string(limit.count()) + " s";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_small_file(ready_file);
    // Text without its final newline may be half written, so it is read again on the next round.
    // "8021\n" is accepted and returned as "8021".
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      if (text[0] >= '0' && text[0] <= '9') return text;
      why = text;  // a line that is not a port says why the tool could not start
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)platform::write_file(stop_file, "stop\n");
  return std::unexpected(why);
}

void stop_tool(const std::string& stop_file, std::chrono::seconds limit) {
  (void)platform::write_file(stop_file, "stop\n");
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Returns silently at the deadline as well, so a tool that hangs delays the caller by `limit` at
  // most, give or take one pause.
  while (!platform::path_exists(stop_file + ".done") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace test_tools
