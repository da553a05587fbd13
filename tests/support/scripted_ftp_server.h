// An FTP server that follows a script, for the faults a real server will not produce: odd
// replies, refusals, broken connections, silence.
//
// It runs on its own thread with a loopback listener. It accepts `probes` connections and
// drops them (the TCP probe that comes before the FTP connection), then one control
// connection, and plays its script on it. Every command line the client sends is logged;
// after the script it keeps reading (and logging, and not answering) until the client
// closes the connection.
#ifndef VELMORA_TESTS_SUPPORT_SCRIPTED_FTP_SERVER_H_
#define VELMORA_TESTS_SUPPORT_SCRIPTED_FTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace test_ftp {

struct Step {
  enum class Kind {
    Send,
    SendEndless,
    Trickle,
    Expect,
    Epsv,
    Data,
    DataReset,
    DataEndless,
    DataTrickle,
    CloseControl
  };
  Kind kind = Kind::Send;
  std::string text;   // Send*, Trickle: the bytes; Expect: the command awaited; Data*: the data
  std::string reply;  // Expect: the bytes answered
  std::chrono::milliseconds pause{0};  // *Trickle: between two bytes
};

/// Sends raw bytes on the control connection.
Step send(std::string raw);
/// Sends one reply line, CR LF added.
Step reply(std::string line);
/// Sends `chunk` on the control connection over and over, until the client goes away.
Step send_endless(std::string chunk);
/// Sends `bytes` on the control connection one at a time, `pause` apart.
Step trickle(std::string bytes, std::chrono::milliseconds pause);
/// Reads one command line (logged; `command` is what the test expects, compared through
/// commands()), then answers `reply_line` with CR LF, or nothing when it is empty.
Step expect(std::string command, std::string reply_line);
/// Reads one command line (EPSV), listens for a data connection on the control
/// connection's loopback address and answers 229 with that port.
Step epsv();
/// Accepts the data connection, sends `bytes` and closes it in the orderly way.
Step data(std::string bytes);
/// Accepts the data connection, sends `bytes` and then resets it, so that the client's
/// read fails.
Step data_reset(std::string bytes);
/// Accepts the data connection and sends `chunk` over and over, until the client drops it.
Step data_endless(std::string chunk);
/// Accepts the data connection, sends `bytes` one at a time, `pause` apart, and closes it.
Step data_trickle(std::string bytes, std::chrono::milliseconds pause);
/// Closes the control connection.
Step close_control();

struct ServerOptions {
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  int probes = 0;     // connections to accept and drop before the control connection
};

class ScriptedFtpServer {
 public:
  explicit ScriptedFtpServer(std::vector<Step> script, ServerOptions options = {});
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  platform::SocketAddress address() const { return address_; }
  uint16_t port() const { return address_.port; }

  /// Waits until the client has closed the control connection (a few seconds at most) and
  /// returns every command line received, in order, without line ends.
  std::vector<std::string> commands();

 private:
  void run();
  bool execute(const Step& step);
  // One command line without its line end; false when the client is gone or time is up.
  bool read_command(std::string& line);
  bool accept_data(platform::TcpStream& stream);
  // Writes `chunk` until the peer goes away, the test ends or patience runs out.
  void write_endless(platform::TcpStream& stream, const std::string& chunk);
  // Writes `bytes` one at a time, `pause` apart; false when the peer went away.
  bool write_trickle(platform::TcpStream& stream, const std::string& bytes,
                     std::chrono::milliseconds pause);
  void log(const std::string& line);

  std::vector<Step> script_;
  ServerOptions options_;
  platform::TcpListener listener_;
  platform::SocketAddress address_;
  platform::TcpStream control_;
  platform::TcpListener data_listener_;
  std::string pending_;  // bytes read after the last complete line

  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::vector<std::string> commands_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_ftp

#endif  // VELMORA_TESTS_SUPPORT_SCRIPTED_FTP_SERVER_H_
