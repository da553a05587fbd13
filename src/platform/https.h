// HTTPS downloads through the system's own HTTP stack: WinHTTP on Windows (the system's
// certificate store and proxy settings, TLS 1.2 or later), libcurl on the Linux build (the
// system's CA bundle and the usual proxy variables).
//
// The server's certificate is always checked against the system's trust; nothing here can
// turn that off. Redirects are not followed: a source is the address the vendor built in.
//
// A download is held to the same bounds as an FTP transfer: a connect time limit, an
// inactivity limit on every wait for the server, a minimum pace counted in windows, and a
// size cap. A range request is one range, sent with `If-Range` when the caller has a strong
// validator and with `Accept-Encoding: identity`; an answer that is not exactly that range
// (a 200 with the whole file, a `Content-Range` for other bytes) is refused before any of its
// body is read.
#ifndef VELMORA_PLATFORM_HTTPS_H_
#define VELMORA_PLATFORM_HTTPS_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace platform::https {

/// Where a request goes: the host name (checked against the certificate), the port and the
/// absolute path, already percent-encoded where it needs to be.
struct Target {
  std::string host;
  uint16_t port = 443;
  std::string path = "/";
};

/// "https://host:port/path", for messages.
std::string target_text(const Target& target);

/// The bounds of one request (zero: no limit).
struct Limits {
  std::chrono::milliseconds connect{5000};      // name lookup, TCP and TLS handshake
  std::chrono::milliseconds inactivity{60000};  // any one wait for the server
  // The transfer fails when fewer than `pace_bytes` arrive in any `pace_window` of it.
  uint64_t pace_bytes = 1024;
  std::chrono::milliseconds pace_window{60000};
  uint64_t max_bytes = 0;  // the most body bytes accepted, whatever the server announces
};

/// What the server said about the file: its size and the validators a later range request
/// can be tied to.
struct FileInfo {
  int status = 0;
  std::optional<uint64_t> content_length;  // bytes of this answer's body
  std::optional<uint64_t> total_size;      // of the whole file: Content-Length of a 200,
                                           // the total of a 206's Content-Range
  std::string etag;                        // as sent, quotes included ("" when none)
  std::string last_modified;               // as sent ("" when none)

  /// The ETag when it is strong (`If-Range` may carry it); "" otherwise.
  std::string strong_etag() const;
};

/// Why a request did not end with its whole body in the sink.
struct Failure {
  enum class Kind {
    Connection,     // no answer: lookup, connect, TLS (the certificate included), a broken read
    TimedOut,       // a connect, inactivity or pace bound was broken
    Status,         // the server answered with a status the request does not accept
    TooLarge,       // the body is larger than max_bytes (announced, or as it came)
    Truncated,      // the body ended before its announced length
    RangeIgnored,   // a range request answered with 200: the whole file; no body was read
    RangeMismatch,  // a 206 whose Content-Range is not the range asked; no body was read
    Sink,           // the sink refused the bytes
  };
  Kind kind = Kind::Connection;
  int status = 0;          // the HTTP status, when an answer came
  std::string reason;      // the library's or the system's words, or the header refused
  SysError sink;           // Sink: the local side's error
  uint64_t received = 0;   // body bytes handed to the sink
  /// The answer that broke off or was refused, once its headers were in (status 0 before):
  /// a request for the rest of a body is tied to its validator.
  FileInfo answer;

  /// What the user sees after the step's own message.
  std::string text() const;
};

/// Where the body goes, in order; a failure is the local side's.
using Sink = std::function<std::expected<void, SysError>(std::span<const uint8_t>)>;
/// Sees the running count of body bytes and the announced total (0 when none).
using Progress = std::function<void(uint64_t received, uint64_t total)>;
/// Sees the answer once its headers are in and accepted, before any of its body reaches the
/// sink (what the bytes will be part of is known only then); a failure stops the request as
/// the sink's would.
using Accepted = std::function<std::expected<void, SysError>(const FileInfo&)>;

/// GETs the whole file into `sink`. Only a 200 is accepted.
std::expected<FileInfo, Failure> get_file(const Target& target, const Limits& limits,
                                          const Sink& sink, const Progress& progress = {},
                                          const Accepted& accepted = {});

/// One range of a file: `length` bytes from `offset` (length above zero).
struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string if_range;  // a strong validator from an earlier answer; "" to send none
};

/// GETs one range into `sink`. Only a 206 whose Content-Range is exactly that range is read.
std::expected<FileInfo, Failure> get_range(const Target& target, const Range& range,
                                           const Limits& limits, const Sink& sink,
                                           const Progress& progress = {});

}  // namespace platform::https

#endif  // VELMORA_PLATFORM_HTTPS_H_
