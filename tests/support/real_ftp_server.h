// A real FTP server (pyftpdlib, tests/support/ftp_server.py under Debian's /usr/bin/python3)
// serving a scratch folder on a loopback port of its own choosing, for the normal runs. Where
// servers are known to differ (a transfer cut short), the same tests run against pure-ftpd
// too (tests/support/pure_ftp_server.py, which needs root).
//
// The Windows test binary starts it too when it runs under Wine, which can start Linux
// programs; its folder then lies under Z:\tmp so that both sides can name it. On a real
// Windows machine there is no such program and the tests that need it are skipped.
#ifndef VELMORA_TESTS_SUPPORT_REAL_FTP_SERVER_H_
#define VELMORA_TESTS_SUPPORT_REAL_FTP_SERVER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_ftp {

enum class RealServerProgram { Pyftpdlib, PureFtpd };

struct RealServerOptions {
  RealServerProgram program = RealServerProgram::Pyftpdlib;
  // pyftpdlib only:
  std::string owner;  // shown as the owner of every listed entry, when not empty
  std::vector<std::pair<std::string, std::string>> links;  // symbolic links: name, target
  // File transfers cut once this many of their bytes are sent: one entry for each, in order.
  std::vector<uint64_t> cut_after;
  bool cut_with_reset = false;  // a cut resets the data connection instead of closing it
  bool ignore_rest = false;     // REST answered with 350, files still sent from their start
};

class RealFtpServer {
 public:
  explicit RealFtpServer(RealServerOptions options = {});
  ~RealFtpServer();
  RealFtpServer(const RealFtpServer&) = delete;
  RealFtpServer& operator=(const RealFtpServer&) = delete;

  /// False when the server could not be started; why() says why.
  bool running() const { return port_ != 0; }
  const std::string& why() const { return why_; }

  uint16_t port() const { return port_; }
  /// The served folder, as this process names it.
  const std::string& root() const { return root_; }
  /// A path under the served folder ("a/b.zip"), created folders included, for the test to
  /// fill.
  std::string put_file(const std::string& relative, const std::string& content);
  void make_folder(const std::string& relative);
  /// The file bytes the server has sent so far, by its own count (pyftpdlib only).
  uint64_t sent_bytes() const;

 private:
  std::string work_;  // as this process names it
  std::string root_;
  uint16_t port_ = 0;
  std::string why_;
};

}  // namespace test_ftp

/// Starts the real server or ends the test: skipped where the platform cannot run it
/// (Windows proper), failed where it should have started.
#ifdef _WIN32
#define VELMORA_REQUIRE_REAL_SERVER(server) \
  if (!(server).running()) GTEST_SKIP() << (server).why()
#else
#define VELMORA_REQUIRE_REAL_SERVER(server) \
  if (!(server).running()) FAIL() << (server).why()
#endif

#endif  // VELMORA_TESTS_SUPPORT_REAL_FTP_SERVER_H_
