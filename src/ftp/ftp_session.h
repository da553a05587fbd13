// The FTP client: the small part of the protocol the updater speaks with its server.
//
// A session is one control connection, read through an 8 KiB buffered reader. Data
// connections are always extended passive (EPSV, RFC 2428) and always go to the host of
// the control connection, whatever the server's reply may suggest. Every command is one line
// ending in CR LF; an argument that holds CR, LF or NUL is refused before anything is sent,
// so that no text taken from the server (a listing line) can smuggle a second command in.
// Both connections carry an inactivity limit, so that a server that falls silent ends the
// operation with the system's time-out error instead of holding the run forever. Nor can a
// server that keeps talking hold it, or fill its memory: a reply has a size cap and a time
// limit counted from its start, a listing caps its lines and its size, and a transfer
// (listing or file) must keep up a minimum pace.
//
// Every failure is one of a few kinds, whose texts the user sees after the step's own
// message.
#ifndef VELMORA_FTP_FTP_SESSION_H_
#define VELMORA_FTP_FTP_SESSION_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"

namespace ftp {

enum class FtpErrorKind {
  Connection,       // connecting, reading or writing failed: "Connection error: <why>"
  UnexpectedReply,  // a complete reply with a code the operation does not accept
  MalformedReply,   // a reply (or listing) that cannot be parsed
  RestRefused,      // "REST" answered with anything but 350, which is kept as UnexpectedReply's
};

struct FtpError {
  FtpErrorKind kind = FtpErrorKind::Connection;
  std::string reason;  // Connection: the system's error text, or why the client gave up
  int reply_code = 0;  // UnexpectedReply: the code as shown, 0 for codes the client does not know
  std::string reply_text;  // UnexpectedReply: the full reply, trailing white space removed

  /// What the user sees.
  std::string text() const;

  static FtpError connection(const platform::SysError& error);
  static FtpError connection(std::string reason);
  static FtpError malformed();
};

/// A reply read from the control connection: its code and its full text, every line with
/// its code and line end, as received.
struct FtpReply {
  int code = 0;
  std::string text;
};

/// Limits of a session's connections (zero: no limit).
struct FtpLimits {
  std::chrono::milliseconds connect{5000};      // each connect, control and data
  std::chrono::milliseconds inactivity{60000};  // each read or write on either connection
  std::chrono::milliseconds reply_time{60000};  // one whole reply, from when its reading began
  size_t reply_bytes = 65536;                   // one whole reply, every line of it
  size_t listing_line_bytes = 65536;            // one line of a listing
  size_t listing_lines = 100000;                // the lines of one listing
  uint64_t listing_bytes = 16u << 20;           // one listing, line ends included
  // A transfer fails when fewer than `pace_bytes` arrive in any `pace_window` of it.
  uint64_t pace_bytes = 1024;
  std::chrono::milliseconds pace_window{60000};
};

/// The pace of one transfer, watched in consecutive windows: a window that ends with fewer
/// than the minimum bytes ends the transfer. Times are passed in, so that the rule can be
/// checked without waiting.
class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;

  TransferPace(uint64_t min_bytes, std::chrono::milliseconds window, Clock::time_point start)
      : min_bytes_(min_bytes), window_(window), window_start_(start) {}

  /// How long a read that starts at `now` may wait before the window ends (zero: no limit,
  /// or the window is over).
  std::chrono::milliseconds wait_left(Clock::time_point now) const;
  /// Counts `bytes` that arrived by `now` (0 after a wait that ran out). False when a window
  /// ended with too few bytes.
  bool note(uint64_t bytes, Clock::time_point now);

 private:
  uint64_t min_bytes_;
  std::chrono::milliseconds window_;
  Clock::time_point window_start_;
  uint64_t window_bytes_ = 0;
};

/// Reads a connection line by line through a fixed buffer.
class LineReader {
 public:
  static constexpr size_t kBufferBytes = 8192;
  /// Where the bytes come from: up to buf.size() of them, 0 at the end of the data.
  using Source = std::function<std::expected<size_t, FtpError>(std::span<uint8_t>)>;

  LineReader() : buffer_(kBufferBytes) {}

  /// Appends the next line to `line`, its LF included; at the end of the data the last
  /// bytes without LF, or nothing. Returns the number of bytes appended (0 at the end). A
  /// line that would make `line` longer than `max_bytes` (zero: no cap) is a connection
  /// failure with `too_long` as its reason.
  std::expected<size_t, FtpError> read_line(const Source& source, std::string& line,
                                            size_t max_bytes, std::string_view too_long);

 private:
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
};

/// The data connection of one transfer, readable until the server closes it, at the pace
/// its limits ask for.
class FtpDataConnection {
 public:
  FtpDataConnection() = default;
  FtpDataConnection(platform::TcpStream stream, const FtpLimits& limits);

  /// Reads up to buf.size() bytes; 0 when the server has sent everything. A failure is a
  /// connection failure with the system's error text, or with the reason the client gave
  /// up (too slow).
  std::expected<size_t, FtpError> read(std::span<uint8_t> buf);

  /// Why a read failed: the system's error, or (no system error) the client's own reason.
  struct ReadFailure {
    std::optional<platform::SysError> system;
    std::string gave_up;
  };
  std::expected<size_t, ReadFailure> read_paced(std::span<uint8_t> buf);

  platform::TcpStream& stream() { return stream_; }

 private:
  platform::TcpStream stream_;
  FtpLimits limits_;
  TransferPace pace_{0, std::chrono::milliseconds(0), TransferPace::Clock::time_point()};
  TransferPace::Clock::time_point last_bytes_;
  // The receive limit last set on the stream; negative while unknown.
  std::chrono::milliseconds read_limit_{-1};
};

class FtpSession {
 public:
  FtpSession(FtpSession&&) noexcept = default;
  FtpSession& operator=(FtpSession&&) noexcept = default;
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;
  /// Closes the control connection without QUIT.
  ~FtpSession() = default;

  /// Connects to `address` and reads the greeting (220).
  static std::expected<FtpSession, FtpError> connect(const platform::SocketAddress& address,
                                                     const FtpLimits& limits);

  /// "USER <user>" (230 or 331); only after 331, "PASS <password>" (230).
  std::expected<void, FtpError> login(std::string_view user, std::string_view password);
  /// "TYPE I" (200).
  std::expected<void, FtpError> set_binary_type();
  /// "CWD <folder>" (250).
  std::expected<void, FtpError> change_folder(std::string_view folder);
  /// LIST of the current folder over a data connection (150 or 125, then 226 or 250): the
  /// lines as UTF-8 (invalid bytes replaced by U+FFFD), without line ends, empty ones
  /// dropped.
  std::expected<std::vector<std::string>, FtpError> list();
  /// "SIZE <file>" (213): the number at the end of the reply.
  std::expected<uint64_t, FtpError> size(std::string_view file);
  /// "MDTM <file>" (213): the modification time as the server gives it ("20261218051500"),
  /// not parsed: it is only ever compared with a later answer to the same question.
  std::expected<std::string, FtpError> modified_time(std::string_view file);
  /// "RETR <file>" over a data connection (150 or 125). Read the data until it ends, then
  /// call finish_retrieval.
  std::expected<FtpDataConnection, FtpError> retrieve(std::string_view file);
  /// "RETR <file>" from byte `offset` on: "REST <offset>" (350) goes between EPSV and RETR,
  /// right before the transfer command as a restart must. A reply other than 350 is a
  /// RestRefused failure, after which the session is in step. A server that answers 350 and
  /// still sends from the start cannot be told apart here: see retrieve_range.
  std::expected<FtpDataConnection, FtpError> retrieve_from(std::string_view file, uint64_t offset);
  /// Closes the data connection and reads the transfer's closing reply (226 or 250).
  std::expected<void, FtpError> finish_retrieval(FtpDataConnection data);
  /// Ends a retrieval that may still be running: closes the data connection, sends "ABOR",
  /// and after its first reply "NOOP", then reads the replies up to NOOP's 200. Those before
  /// it are the transfer's and the abort's, which differ from server to server (426 then
  /// 226; the transfer's 226 then 225 or 226) and are not judged; there may be at most four.
  /// After a failure the control connection is out of step: drop the session.
  std::expected<void, FtpError> abort_retrieval(FtpDataConnection data);
  /// "QUIT" (221).
  std::expected<void, FtpError> quit();

 private:
  FtpSession(platform::TcpStream control, const FtpLimits& limits);

  // A command line is the verb, then a space and the argument when there is one.
  std::expected<void, FtpError> send_command(std::string_view verb,
                                             std::optional<std::string_view> argument);
  std::expected<FtpReply, FtpError> read_reply();
  std::expected<FtpReply, FtpError> expect_reply(std::initializer_list<int> accepted);
  std::expected<FtpReply, FtpError> command(std::string_view verb,
                                            std::optional<std::string_view> argument,
                                            std::initializer_list<int> accepted);
  // The extended passive exchange: EPSV, the transfer command, the data connection to the
  // control connection's host, the preliminary reply.
  // With `restart`, "REST <restart>" goes between EPSV and the transfer command.
  std::expected<FtpDataConnection, FtpError> open_data_connection(
      std::string_view verb, std::optional<std::string_view> argument,
      std::optional<uint64_t> restart = std::nullopt);

  platform::TcpStream control_;
  LineReader reader_;
  FtpLimits limits_;
};

// The reply parsing rules, exposed for their tests.
namespace detail {
/// The code as the user sees it: the code itself when the client knows it, else 0.
int shown_code(int code);
/// The port of an EPSV reply's "(|||port|)"; nullopt without one or above 65535.
std::optional<uint16_t> epsv_port(std::string_view reply_text);
/// The size at the end of a SIZE reply; nullopt without one or above the 64-bit range.
std::optional<uint64_t> size_from_reply(std::string_view reply_text);
/// Why an argument cannot go on a command line, or empty when it can.
std::string argument_problem(std::string_view argument);
/// One line of a listing as list() returns it (line end removed, invalid UTF-8 replaced);
/// nullopt when nothing is left of it.
std::optional<std::string> listing_line(std::string_view raw);
/// A limit as the user reads it: "60 s", or "250 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds d);
}  // namespace detail

}  // namespace ftp

#endif  // VELMORA_FTP_FTP_SESSION_H_
