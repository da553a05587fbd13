/*
 * Runs a scripted HTTPS server as a separate Python process and exchanges data with it through
 * files in one scratch folder. The constructor writes the content to serve, turns the options into
 * command-line flags and waits for the script to report its port. The accessors read back the
 * files in which the script keeps its count and its request log, and the destructor asks it to
 * stop before deleting the folder. A constructor that gives up leaves the port at 0 and a reason
 * in why_, so callers check running() first.
 */
#include "tests/support/cutting_https_server.h"

#include <chrono>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/linux_tool.h"

namespace test_https {

using namespace std::chrono_literals;
using test_tools::linux_path;
using test_tools::read_small_file;

CuttingHttpsServer::CuttingHttpsServer(const HttpsTestServer& trusted,
                                       const std::string& content,
                                       const CuttingOptions& options) {
  // The certificate and key passed below belong to the nginx fixture, so its failure is handed on
  // as this one's. Returning here leaves work_ empty, which the destructor takes to mean that
  // there is nothing to stop or remove.
  if (!trusted.running()) {
    why_ = trusted.why();
    return;
  }
  work_ = test_tools::fresh_work_folder("velmora-cutting-");
  if (auto made = platform::create_dirs(work_); !made) {
    why_ = "cannot create " + work_ + ": " + made.error().text();
    return;
  }
  auto path = [&](const char* name) { return platform::join_path(work_, name); };
  if (!platform::write_file(path("file"), content)) {
    why_ = "cannot write " + path("file");
    return;
  }
  std::vector<std::string> args = {test_tools::support_script("cutting_https_server.py"),
                                   "--file", linux_path(path("file")),
                                   "--cert", linux_path(trusted.certificate()),
                                   "--key", linux_path(trusted.certificate_key()),
                                   "--ready-file", linux_path(path("ready")),
                                   "--stop-file", linux_path(path("stop")),
                                   "--sent-file", linux_path(path("sent")),
                                   "--log-file", linux_path(path("requests")),
                                   "--cut-how", options.cut_how,
                                   "--max-seconds", "600"};
  // The flag is repeated once per cut and the order is kept, because a value's position says which
  // GET it applies to: {100, 0} becomes "--cut-after 100 --cut-after 0".
  for (uint64_t cut : options.cut_after) {
    args.push_back("--cut-after");
    args.push_back(std::to_string(cut));
  }
  if (!options.then_content.empty()) {
    if (!platform::write_file(path("then"), options.then_content)) {
      why_ = "cannot write " + path("then");
      return;
    }
    args.push_back("--then-file");
    args.push_back(linux_path(path("then")));
  }
  if (options.ignore_range) args.push_back("--ignore-range");
  if (options.weak_etag) args.push_back("--weak-etag");
  if (const char* ports = std::getenv("VELMORA_TEST_HTTPS_PORTS"); ports && *ports) {
    args.push_back("--ports");
    args.push_back(ports);
  }
  auto ports =
      test_tools::start_tool(args, path("ready"), path("stop"), 30s, "the cutting HTTPS server");
  if (!ports) {
    why_ = ports.error();
    return;
  }
  // start_tool hands back only text that begins with a digit, so stoi has a number to read.
  port_ = static_cast<uint16_t>(std::stoi(*ports));
}

CuttingHttpsServer::~CuttingHttpsServer() {
  if (work_.empty()) return;
  if (port_ != 0) test_tools::stop_tool(platform::join_path(work_, "stop"), 10s);
  (void)platform::remove_tree(work_);
}

uint64_t CuttingHttpsServer::sent_bytes() const {
  std::string text = read_small_file(platform::join_path(work_, "sent"));
  // An absent or still empty count file means nothing was counted yet; stoull would throw on the
  // empty text.
  return text.empty() ? 0 : std::stoull(text);
}

std::string CuttingHttpsServer::requests() const {
  return test_tools::read_whole_file(platform::join_path(work_, "requests"));
}

}  // namespace test_https
