/*
 * Plays a list of steps as an FTP server on a background thread. The free functions only build
 * Step values; execute() turns one into reads and writes on the control connection, or on a data
 * connection whose listener an earlier epsv() step opened. The constructor binds the port before
 * it starts the thread, so port() is usable as soon as it returns. From then on the thread alone
 * uses the sockets and pending_, while commands_ and finished_ are shared under mutex_ and stop_
 * cuts the waits short. A false from execute() ends the script, but commands are still logged
 * while the control connection stays open.
 */
#include "tests/support/scripted_ftp_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace test_ftp {

using namespace std::chrono_literals;

namespace {
// Every wait of the server is cut into short slices, so that it notices the end of the
// test; a whole wait never lasts longer than this.
constexpr auto kSlice = 50ms;
// The allowance is per wait, not per script: read_command(), accept_data() and write_endless()
// start a new one at each call, while the probes and the control connection share one.
constexpr auto kPatience = 20s;
}  // namespace

Step send(std::string raw) {
  return Step{Step::Kind::Send, std::move(raw), {}};
}
Step reply(std::string line) {
  return Step{Step::Kind::Send, std::move(line) + "\r\n", {}};
}
Step expect(std::string command, std::string reply_line) {
  // An empty reply must stay empty, because execute() takes that as "answer nothing"; with a line
  // end added it would go out as a blank line.
  if (!reply_line.empty()) reply_line += "\r\n";
  return Step{Step::Kind::Expect, std::move(command), std::move(reply_line)};
}
Step epsv() {
  return Step{Step::Kind::Epsv, "EPSV", {}};
}
Step data(std::string bytes) {
  return Step{Step::Kind::Data, std::move(bytes), {}};
}
Step data_reset(std::string bytes) {
  return Step{Step::Kind::DataReset, std::move(bytes), {}};
}
Step send_endless(std::string chunk) {
  return Step{Step::Kind::SendEndless, std::move(chunk), {}};
}
Step trickle(std::string bytes, std::chrono::milliseconds pause) {
  return Step{Step::Kind::Trickle, std::move(bytes), {}, pause};
}
Step data_endless(std::string chunk) {
  return Step{Step::Kind::DataEndless, std::move(chunk), {}};
}
Step data_trickle(std::string bytes, std::chrono::milliseconds pause) {
  return Step{Step::Kind::DataTrickle, std::move(bytes), {}, pause};
}
Step close_control() {
  return Step{Step::Kind::CloseControl, {}, {}};
}

ScriptedFtpServer::ScriptedFtpServer(std::vector<Step> script, ServerOptions options)
    : script_(std::move(script)), options_(options) {
  platform::SocketAddress where =
      options_.ipv6 ? platform::ipv6_loopback(0) : platform::ipv4_address(127, 0, 0, 1, 0);
  auto listener = platform::listen_tcp(where);
  EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error().text());
  // Without a listener no thread starts. commands() then waits its full time and returns an empty
  // list.
  if (!listener) return;
  listener_ = std::move(*listener);
  // The listener was bound to port 0, so the port the system chose has to be read back from it.
  address_ = listener_.local_address().value_or(where);
  // Started last, since run() uses listener_ and address_ without a lock.
  thread_ = std::thread([this] { run(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  stop_ = true;
  // The thread works on this object's members, so it has to end before they are destroyed.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedFtpServer::commands() {
  std::unique_lock lock(mutex_);
  if (!finished_cv_.wait_for(lock, 5s, [this] { return finished_; })) {
    // The lock is released before joining because run() needs mutex_ to log and to set finished_;
    // holding it here would deadlock. Once joined, the log can no longer grow.
    lock.unlock();
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    lock.lock();
  }
  return commands_;
}

void ScriptedFtpServer::log(const std::string& line) {
  std::lock_guard lock(mutex_);
  commands_.push_back(line);
}

void ScriptedFtpServer::run() {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto accept_one = [&](platform::TcpStream& into) {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      // A failed accept, timed out or not, is tried again until the deadline, unlike in
      // accept_data(), which gives up on an error other than a timeout.
      auto conn = listener_.accept(kSlice);
      if (conn) {
        into = std::move(*conn);
        return true;
      }
    }
    return false;
  };

  bool connected = true;
  for (int i = 0; i < options_.probes && connected; ++i) {
    // The probe's stream lives for one pass only. With `probes` at 2, the third connection
    // accepted becomes the control connection.
    platform::TcpStream probe;
    connected = accept_one(probe);
  }
  if (connected) connected = accept_one(control_);
  if (connected) {
    (void)control_.set_inactivity_limit(kSlice);
    for (const Step& step : script_)
      if (!execute(step)) break;
    // Whatever else comes is logged and left unanswered.
    std::string line;
    while (control_.is_open() && read_command(line)) {
    }
  }
  control_.close();
  data_listener_.close();
  // Set only after the last command is logged and the sockets are closed, so a commands() call
  // that sees finished_ returns the complete log.
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

bool ScriptedFtpServer::read_command(std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // Lines already buffered are served before reading more, since one read may bring several
    // commands or part of one. After "USER a\r\nPA" the line is "USER a", and "PA" waits in
    // pending_ for the rest.
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log(line);
      return true;
    }
    if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
    uint8_t buf[4096];
    auto n = control_.read(buf);
    if (!n) {
      // A timeout here only means that one slice passed in silence, so the loop goes round to
      // check stop_ and the deadline.
      if (platform::is_timeout(n.error())) continue;
      return false;
    }
    // Zero bytes means the client closed its side; an unfinished line left in pending_ is not
    // logged.
    if (*n == 0) return false;
    pending_.append(reinterpret_cast<const char*>(buf), *n);
  }
}

bool ScriptedFtpServer::accept_data(platform::TcpStream& stream) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    auto conn = data_listener_.accept(kSlice);
    if (conn) {
      stream = std::move(*conn);
      return true;
    }
    if (!platform::is_timeout(conn.error())) return false;
  }
  return false;
}

void ScriptedFtpServer::write_endless(platform::TcpStream& stream, const std::string& chunk) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    auto written = stream.write_all(chunk);
    // A full send buffer only means the client reads slowly, or not at all.
    if (!written && !platform::is_timeout(written.error())) return;
  }
}

bool ScriptedFtpServer::write_trickle(platform::TcpStream& stream, const std::string& bytes,
                                      std::chrono::milliseconds pause) {
  for (char c : bytes) {
    if (!stream.write_all(std::string_view(&c, 1))) return false;
    // The pause is slept in 10 ms pieces to notice stop_, and so is rounded up: 25 ms becomes
    // three pieces, 30 ms.
    for (auto slept = 0ms; slept < pause && !stop_; slept += 10ms)
      std::this_thread::sleep_for(10ms);
    if (stop_) return false;
  }
  return true;
}

bool ScriptedFtpServer::execute(const Step& step) {
  std::string line;
  switch (step.kind) {
    case Step::Kind::Send:
      return control_.write_all(step.text).has_value();
    case Step::Kind::SendEndless:
      write_endless(control_, step.text);
      return false;
    case Step::Kind::Trickle:
      return write_trickle(control_, step.text, step.pause);
    case Step::Kind::Expect:
      if (!read_command(line)) return false;
      return step.reply.empty() || control_.write_all(step.reply).has_value();
    case Step::Kind::Epsv: {
      if (!read_command(line)) return false;
      // The 229 reply carries a port but no host, so the data listener has to use the control
      // connection's address, with a port of its own. It listens before the reply goes out, so the
      // client can connect at once.
      platform::SocketAddress where = address_;
      where.port = 0;
      auto listener = platform::listen_tcp(where);
      if (!listener) return false;
      data_listener_ = std::move(*listener);
      auto bound = data_listener_.local_address();
      if (!bound) return false;
      // For port 50123 the reply ends in "(|||50123|)".
      return control_
          .write_all("229 Entering Extended Passive Mode (|||" + std::to_string(bound->port) +
                     "|)\r\n")
          .has_value();
    }
    case Step::Kind::Data:
    case Step::Kind::DataReset: {
      platform::TcpStream stream;
      if (!accept_data(stream)) return false;
      (void)stream.set_inactivity_limit(5s);
      auto written = stream.write_all(step.text);
      if (step.kind == Step::Kind::DataReset) {
        // Give the bytes time to reach the client before the reset overtakes them.
        std::this_thread::sleep_for(100ms);
        stream.reset();
      } else {
        stream.close();
      }
      // Reported only after the connection has ended, so a failed write also closes or resets it
      // before the script stops.
      return written.has_value();
    }
    case Step::Kind::DataEndless:
    case Step::Kind::DataTrickle: {
      platform::TcpStream stream;
      if (!accept_data(stream)) return false;
      (void)stream.set_inactivity_limit(kSlice);
      if (step.kind == Step::Kind::DataEndless) {
        write_endless(stream, step.text);
        // Counts as success even though the client dropped the connection, so that a following
        // step can still answer on the control connection.
        return true;
      }
      bool sent = write_trickle(stream, step.text, step.pause);
      stream.close();
      return sent;
    }
    case Step::Kind::CloseControl:
      control_.close();
      // False ends the script, so steps after this one are not played.
      return false;
  }
  return false;
}

}  // namespace test_ftp
