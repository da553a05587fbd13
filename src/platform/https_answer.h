// What both HTTPS sides judge the same way, once the library has parsed the answer: which
// status and Content-Range a request accepts, the header values a request may carry, and the
// pace of a transfer. Used by https_win.cpp and https_posix.cpp only.
#ifndef VELMORA_PLATFORM_HTTPS_ANSWER_H_
#define VELMORA_PLATFORM_HTTPS_ANSWER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.h"

namespace platform::https {

/// The three numbers of "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": nullopt).
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

/// A decimal header value that fits 64 bits, white space around it allowed.
std::optional<uint64_t> parse_length(std::string_view value);

/// Whether an answer whose headers are all in may have its body read: for a whole file a
/// 200, for `range` a 206 for exactly those bytes; and a body no larger than the cap. Fills
/// `info.total_size` from what it accepts.
std::optional<Failure> judge_answer(FileInfo& info, std::string_view content_range,
                                    const Range* range, const Limits& limits);

/// False for text that would end a header line or the request line early (CR, LF, NUL) or is
/// empty: a host, path or validator that came from outside must stay one value.
bool safe_request_text(std::string_view text);

/// The bounds on waiting while a transfer runs: the inactivity limit and the pace windows.
/// Times are handed in, so the rule can be checked without waiting.
class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;
  TransferWatch(const Limits& limits, Clock::time_point start);

  /// Counts bytes that arrived by `now` (the calls come in time order).
  void note(uint64_t bytes, Clock::time_point now);
  /// Why the transfer must end by `now` ("" while it may go on).
  std::string broken(Clock::time_point now);
  /// How long one wait that starts at `now` may last before a bound breaks (zero: no bound).
  std::chrono::milliseconds wait_left(Clock::time_point now) const;

 private:
  // Closes the windows that ended by `now`, keeping the first that fell short.
  void roll(Clock::time_point now);

  Limits limits_;
  Clock::time_point last_activity_;
  Clock::time_point window_start_;
  uint64_t window_bytes_ = 0;
  std::string pace_broken_;
};

/// One GET on the system's own client (WinHTTP, libcurl): the whole file, or the one range
/// when `range` is given. get_file and get_range are this.
std::expected<FileInfo, Failure> request(const Target& target, const Range* range,
                                         const Limits& limits, const Sink& sink,
                                         const Progress& progress, const Accepted& accepted);

}  // namespace platform::https

#endif  // VELMORA_PLATFORM_HTTPS_ANSWER_H_
