/*
 * Runs one of two real FTP servers as a separate Python-started process over a scratch folder. The
 * constructor creates the served root, builds the flags from the options and waits for the port;
 * tests then fill the root directly on disk, without going through FTP. The destructor stops the
 * server first and then removes the folder. A failed start leaves the port at 0 and the reason in
 * why_.
 */
#include "tests/support/real_ftp_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/linux_tool.h"

namespace test_ftp {
namespace {

using namespace std::chrono_literals;
using test_tools::linux_path;
using test_tools::read_small_file;

}  // namespace

RealFtpServer::RealFtpServer(RealServerOptions options) {
  work_ = test_tools::fresh_work_folder("velmora-ftp-");
  root_ = platform::join_path(work_, "root");
  if (auto made = platform::create_dirs(root_); !made) {
    why_ = "cannot create " + root_ + ": " + made.error().text();
    return;
  }
  std::string ready = platform::join_path(work_, "ready");
  std::string stop = platform::join_path(work_, "stop");
  const bool pure = options.program == RealServerProgram::PureFtpd;
  std::vector<std::string> args = {
      "--root",      linux_path(root_), "--ready-file",  linux_path(ready),
      "--stop-file", linux_path(stop),  "--max-seconds", "900"};
  // The script goes in front of the shared flags because Python takes its first argument as the
  // program to run.
  args.insert(args.begin(),
              test_tools::support_script(pure ? "pure_ftp_server.py" : "ftp_server.py"));
  if (!options.owner.empty()) {
    args.push_back("--owner");
    args.push_back(options.owner);
  }
  for (const auto& [name, target] : options.links) {
    args.push_back("--link");
    // Name and target travel as one argument: {"latest", "v2"} becomes "latest=v2".
    args.push_back(name + "=" + target);
  }
  // These flags go to the pyftpdlib script alone. With pure-ftpd no sent file is requested, so
  // cuts are not passed on and sent_bytes() has no count to read.
  if (!pure) {
    for (uint64_t cut : options.cut_after) {
      args.push_back("--cut-after");
      args.push_back(std::to_string(cut));
    }
    if (options.cut_with_reset) args.push_back("--cut-with-reset");
    if (options.ignore_rest) args.push_back("--ignore-rest");
    args.push_back("--sent-file");
    args.push_back(linux_path(platform::join_path(work_, "sent")));
  }
  // pure-ftpd may first wait for another test run's server to end (pure_ftp_server.py).
  auto port = test_tools::start_tool(args, ready, stop, 150s, "the FTP server");
  if (!port) {
    why_ = port.error();
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(*port));
}

RealFtpServer::~RealFtpServer() {
  // Without a port there is no running server to wait for: start_tool has already written the stop
  // file if it gave up waiting.
  if (port_ != 0) test_tools::stop_tool(platform::join_path(work_, "stop"), 10s);
  if (!work_.empty()) (void)platform::remove_tree(work_);
}

uint64_t RealFtpServer::sent_bytes() const {
  std::string text = read_small_file(platform::join_path(work_, "sent"));
  // An empty text stands for no count yet and gives 0, as stoull would throw on it.
  return text.empty() ? 0 : std::stoull(text);
}

void RealFtpServer::make_folder(const std::string& relative) {
  auto made = platform::create_dirs(platform::join_path(root_, relative));
  EXPECT_TRUE(made.has_value()) << relative;
}

std::string RealFtpServer::put_file(const std::string& relative, const std::string& content) {
  std::string path = platform::join_path(root_, relative);
  // Missing folders are made on the way; if that fails, the write below fails and reports it.
  if (auto parent = platform::parent_path(path)) (void)platform::create_dirs(*parent);
  auto written = platform::write_file(path, content);
  // The message is built only when the check fails, and error() is read only when there is no
  // value. The path is returned either way, so a test can go on with its remaining checks.
  EXPECT_TRUE(written.has_value()) << path << ": " << (written ? "" : written.error().text());
  return path;
}

}  // namespace test_ftp
