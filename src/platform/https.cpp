/*
 * Decides whether an HTTP answer fits what was asked, measures whether a transfer keeps moving,
 * and words failures for people. Header values pass through strict parsers that give nothing
 * rather than a guess, and judge_answer compares the result with the requested range and the size
 * limit. TransferWatch is driven by times its caller passes in: note records arriving bytes,
 * broken gives the verdict, and wait_left tells how long a wait may last before the next deadline.
 * Whole-file and partial downloads share one request function, where a null range means the whole
 * file.
 */
#include "platform/https.h"

#include <algorithm>
#include <charconv>

#include "platform/https_answer.h"
#include "platform/unicode.h"

namespace platform::https {

std::string target_text(const Target& target) {
  return "https://" + target.host + ":" + std::to_string(target.port) + target.path;
}

// Gives an empty string unless the tag is quoted at both ends; W/"abc" fails on its first
// character, and the size test stops a lone quote from counting as both ends.
std::string FileInfo::strong_etag() const {
  // A weak validator (W/"...") may stand for other bytes; If-Range must not carry it.
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return {};
  return etag;
}

std::string Failure::text() const {
  switch (kind) {
    case Kind::Connection:
      return "Connection error: " + printable(reason);
    case Kind::TimedOut:
      return "Connection error: " + printable(reason);
    case Kind::Status:
      return "HTTP error " + std::to_string(status) + (reason.empty() ? "" : " " + printable(reason));
    case Kind::TooLarge:
      return "the file is larger than allowed (" + printable(reason) + ")";
    case Kind::Truncated:
      return "the file ended early, after " + std::to_string(received) + " bytes";
    case Kind::RangeIgnored:
      return "the server sent the whole file (status 200) instead of the part asked for";
    case Kind::RangeMismatch:
      return "the server sent another part of the file than the one asked for (Content-Range: " +
             printable(reason) + ")";
    case Kind::Sink:
      return sink.text();
  }
  // Reached only by a kind without a case above.
  return printable(reason);
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parse_number(std::string_view text) {
  // The largest 64-bit value has 20 digits; a 20-digit number beyond it is refused by from_chars
  // as out of range.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x" stops early at x, and a sign or inner space is refused
  // too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parse_length(std::string_view value) {
  return parse_number(trim(value));
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  // The unit is case-insensitive ("bytes", "Bytes"); setting bit 5 lower-cases a letter and
  // leaves the space as it is.
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size()) return std::nullopt;
  for (size_t i = 0; i < kUnit.size(); ++i)
    if ((value[i] | 0x20) != kUnit[i]) return std::nullopt;
  value.remove_prefix(kUnit.size());
  size_t dash = value.find('-'), slash = value.find('/');
  // The slash must follow the dash, or the length computed for the last position would wrap
  // around. In "0-99/1000" the dash is at 1 and the slash at 4, which leaves two characters, "99".
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = parse_number(value.substr(0, dash));
  auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = parse_number(total);
    // Positions count from 0 and the last is included, so 0-99 needs a total of at least 100. A
    // total of "*" stays unset.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// An empty result means the answer is accepted. On the way info.total_size is filled in: from
// Content-Range for a part, from the content length for a whole file.
std::optional<Failure> judge_answer(FileInfo& info, std::string_view content_range,
                                    const Range* range, const Limits& limits) {
  Failure failure;
  failure.status = info.status;
  // Tested before the general status check, which would otherwise report this 200 as a plain HTTP
  // error.
  if (range != nullptr && info.status == 200) {
    failure.kind = Failure::Kind::RangeIgnored;
    return failure;
  }
  if (info.status != (range != nullptr ? 206 : 200)) {
    failure.kind = Failure::Kind::Status;
    return failure;
  }
  if (range != nullptr) {
    auto parsed = parse_content_range(content_range);
    // Offset 100 with length 50 must come back as exactly 100-149; a shorter part is refused as
    // well.
    if (!parsed || parsed->first != range->offset ||
        parsed->last != range->offset + range->length - 1 ||
        (info.content_length && *info.content_length != range->length)) {
      failure.kind = Failure::Kind::RangeMismatch;
      failure.reason = content_range.empty() ? std::string("none") : std::string(content_range);
      return failure;
    }
    info.total_size = parsed->total;
  } else {
    info.total_size = info.content_length;
  }
  // A limit of 0 means none. Only an announced length can be judged here, and for a range that is
  // the length of the part, not of the file.
  if (limits.max_bytes != 0 && info.content_length && *info.content_length > limits.max_bytes) {
    failure.kind = Failure::Kind::TooLarge;
    failure.reason = std::to_string(*info.content_length) + " bytes announced, at most " +
                     std::to_string(limits.max_bytes);
    return failure;
  }
  return std::nullopt;
}

bool safe_request_text(std::string_view text) {
  // A line break would end the request line or header early and turn the rest into another one; a
  // NUL would cut the text short where it is handled as a C string.
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0';
  });
}

TransferWatch::TransferWatch(const Limits& limits, Clock::time_point start)
    : limits_(limits), last_activity_(start), window_start_(start) {}

// Closes every window that has ended by now. With 1000 ms windows and a call 2500 ms after the
// start, two are closed: the first is judged by the bytes counted, the second by 0, and the
// current one starts at 2000. The first shortfall is kept and never cleared.
void TransferWatch::roll(Clock::time_point now) {
  if (limits_.pace_bytes == 0 || limits_.pace_window.count() <= 0) return;
  while (now - window_start_ >= limits_.pace_window) {
    if (window_bytes_ < limits_.pace_bytes && pace_broken_.empty())
      pace_broken_ = "fewer than " + std::to_string(limits_.pace_bytes) + " bytes in " +
                     std::to_string(limits_.pace_window.count()) + " ms";
    window_start_ += limits_.pace_window;
    window_bytes_ = 0;
  }
}

void TransferWatch::note(uint64_t bytes, Clock::time_point now) {
  // Ended windows are closed first, so that these bytes count towards the current window and
  // cannot rescue an earlier one.
  roll(now);
  if (bytes == 0) return;
  last_activity_ = now;
  window_bytes_ += bytes;
}

std::string TransferWatch::broken(Clock::time_point now) {
  roll(now);
  if (!pace_broken_.empty()) return pace_broken_;
  if (limits_.inactivity.count() > 0 && now - last_activity_ >= limits_.inactivity)
    return "no data from the server for " + std::to_string(limits_.inactivity.count()) + " ms";
  return {};
}

// Zero means that no deadline applies, so a deadline that is due or past is given as 1 ms instead.
// With 1000 ms of inactivity left and 400 ms of an unfilled window, the result is 400; once the
// window has its bytes, only inactivity counts.
std::chrono::milliseconds TransferWatch::wait_left(Clock::time_point now) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  milliseconds left{0};
  auto consider = [&](milliseconds candidate) {
    candidate = std::max(candidate, milliseconds{1});
    left = left.count() == 0 ? candidate : std::min(left, candidate);
  };
  if (limits_.inactivity.count() > 0)
    consider(duration_cast<milliseconds>(last_activity_ + limits_.inactivity - now));
  if (limits_.pace_bytes > 0 && limits_.pace_window.count() > 0 &&
      window_bytes_ < limits_.pace_bytes)
    consider(duration_cast<milliseconds>(window_start_ + limits_.pace_window - now));
  return left;
}

std::expected<FileInfo, Failure> get_file(const Target& target, const Limits& limits,
                                          const Sink& sink, const Progress& progress,
                                          const Accepted& accepted) {
  return request(target, nullptr, limits, sink, progress, accepted);
}

std::expected<FileInfo, Failure> get_range(const Target& target, const Range& range,
                                           const Limits& limits, const Sink& sink,
                                           const Progress& progress) {
  return request(target, &range, limits, sink, progress, {});
}

}  // namespace platform::https
