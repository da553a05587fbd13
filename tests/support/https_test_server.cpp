/*
 * Starts nginx and its proxy through a Python script and keeps everything they share in one
 * scratch folder: the served root, the ready and stop files, and an "nginx" subfolder with the
 * certificate, key and logs. The constructor waits for one line with three ports, and running()
 * stays false if that line never comes. Tests then add files under the root and read the logs,
 * while the destructor stops the server before it removes the folder. Most callers go through
 * shared(), because a start is slow.
 */
#include "tests/support/https_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/linux_tool.h"

namespace test_https {

using namespace std::chrono_literals;
using test_tools::linux_path;

HttpsTestServer::HttpsTestServer() {
  work_ = test_tools::fresh_work_folder("velmora-https-");
  root_ = platform::join_path(work_, "root");
  if (auto made = platform::create_dirs(root_); !made) {
    why_ = "cannot create " + root_ + ": " + made.error().text();
    return;
  }
  std::string ready = platform::join_path(work_, "ready");
  std::string stop = platform::join_path(work_, "stop");
  std::vector<std::string> args = {test_tools::support_script("https_server.py"),
                                   "--root", linux_path(root_),
                                   "--work", linux_path(platform::join_path(work_, "nginx")),
                                   "--ready-file", linux_path(ready),
                                   "--stop-file", linux_path(stop),
                                   "--max-seconds", "1800", "--proxy"};
  // A variable that is set but empty counts as unset, so the script is not given an empty range.
  if (const char* ports = std::getenv("VELMORA_TEST_HTTPS_PORTS"); ports && *ports) {
    args.push_back("--ports");
    args.push_back(ports);
  }
  // Most of the start is the system's trust being rebuilt, which takes seconds.
  auto ports = test_tools::start_tool(args, ready, stop, 120s, "the HTTPS test server");
  if (!ports) {
    why_ = ports.error();
    return;
  }
  const std::string& text = *ports;
  // The line holds the main, untrusted and proxy ports in that order. For "8443 8444 8445", first
  // is 4 and second is 9; each stoi starts after a space and stops at the next one.
  size_t first = text.find(' '), second = text.find(' ', first + 1);
  port_ = static_cast<uint16_t>(std::stoi(text));
  untrusted_port_ = static_cast<uint16_t>(std::stoi(text.substr(first + 1)));
  proxy_port_ = static_cast<uint16_t>(std::stoi(text.substr(second + 1)));
}

HttpsTestServer::~HttpsTestServer() {
  // The trust is rebuilt once more without the test CA before the server says it is done.
  if (port_ != 0) test_tools::stop_tool(platform::join_path(work_, "stop"), 60s);
  // This also runs after a failed start, when the folder may exist although no port was ever
  // reported.
  if (!work_.empty()) (void)platform::remove_tree(work_);
}

HttpsTestServer& HttpsTestServer::shared() {
  // Built on the first call and destroyed at normal process exit, so the server outlives every
  // test that uses it. A failed start is kept too: later calls get the same stopped object and its
  // reason, not another attempt.
  static HttpsTestServer server;
  return server;
}

void HttpsTestServer::put_file(const std::string& relative, const std::string& content) {
  std::string path = platform::join_path(root_, relative);
  // The result is dropped because a folder that could not be made shows up as a failed write just
  // below.
  if (auto parent = platform::parent_path(path)) (void)platform::create_dirs(*parent);
  // Replaced whole, under a new name first: nginx never serves half a file.
  std::string temporary = path + ".new";
  auto written = platform::write_file(temporary, content);
  // ASSERT_TRUE returns from this function only, which is why it has to return void; the calling
  // test carries on with the failure recorded.
  ASSERT_TRUE(written.has_value()) << path;
  auto renamed = platform::rename_replace(temporary, path);
  ASSERT_TRUE(renamed.has_value()) << path;
}

std::string HttpsTestServer::certificate() const {
  // "nginx" must match the --work folder given to the script in the constructor; the key and both
  // logs are looked up in the same place.
  return platform::join_path(platform::join_path(work_, "nginx"), "server.crt");
}

std::string HttpsTestServer::certificate_key() const {
  return platform::join_path(platform::join_path(work_, "nginx"), "server.key");
}

std::string HttpsTestServer::access_log() const {
  return test_tools::read_whole_file(platform::join_path(platform::join_path(work_, "nginx"), "access.log"));
}

std::string HttpsTestServer::proxy_log() const {
  return test_tools::read_whole_file(platform::join_path(platform::join_path(work_, "nginx"), "proxy.log"));
}

}  // namespace test_https
