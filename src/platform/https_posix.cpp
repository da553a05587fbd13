// The Linux build's HTTPS: libcurl with its defaults for trust (the system's CA bundle,
// peer and host name checked) and proxies (https_proxy, no_proxy), which are never weakened
// here. libcurl parses the answer; the header callback only keeps the few values the caller
// judges and stops the transfer at the end of the headers when the answer is refused, so that
// no byte of a refused body reaches the sink.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/https.h"
#include "platform/https_answer.h"

namespace platform::https {
namespace {

using Clock = std::chrono::steady_clock;

// Holds the state of one request; the three libcurl callbacks reach it through their user pointer.
// Its pointers refer to the arguments of request(), so it must not outlive that call.
struct Transfer {
  const Range* range = nullptr;
  const Limits* limits = nullptr;
  const Sink* sink = nullptr;
  const Progress* progress = nullptr;
  const Accepted* accepted = nullptr;
  FileInfo info;
  std::string content_range;
  bool headers_done = false;
  uint64_t received = 0;
  std::optional<Failure> failure;
  TransferWatch watch;

  Transfer(const Limits& l, Clock::time_point start) : limits(&l), watch(l, start) {}
};

// Only the line is lowered for the comparison, so `name` must be given in lower case. `value` is a
// view into libcurl's buffer, stripped of leading blanks and the line end, and has to be copied or
// parsed before the callback returns.
bool header_is(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  return true;
}

// A failure of this transfer, with the answer it came in once its headers were read.
Failure failed(const Transfer& t, Failure::Kind kind, std::string reason, SysError sink = {}) {
  Failure failure{kind, t.info.status, std::move(reason), std::move(sink), t.received, {}};
  // Until the blank line has been seen the answer stays empty, so a caller never ties a later
  // request to half-read headers.
  if (t.headers_done) failure.answer = t.info;
  return failure;
}

// libcurl passes one header line per call, without a terminating NUL, hence the explicit length.
// Returning anything but the byte count makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  t.watch.note(bytes, Clock::now());
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue, say): only the last one counts.
    t.info = FileInfo{};
    t.content_range.clear();
    // Takes the three characters after the first space: "HTTP/1.1 206 Partial Content" gives 206.
    // A line too short for that leaves the status at 0.
    size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4)
      t.info.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return bytes;
  }
  std::string_view value;
  if (header_is(line, "content-length", value)) {
    t.info.content_length = parse_length(value);
  } else if (header_is(line, "etag", value)) {
    t.info.etag = std::string(value);
  } else if (header_is(line, "last-modified", value)) {
    t.info.last_modified = std::string(value);
  } else if (header_is(line, "content-range", value)) {
    t.content_range = std::string(value);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx answer does not end the headers; the final status line
    // is still to come and resets what was kept.
    if (t.info.status >= 100 && t.info.status < 200) return bytes;
    t.headers_done = true;
    t.failure = judge_answer(t.info, t.content_range, t.range, *t.limits);
    if (t.failure) {
      t.failure->answer = t.info;
      return 0;  // stops the transfer before its body
    }
    if (*t.accepted) {
      if (auto taken = (*t.accepted)(t.info); !taken) {
        t.failure = failed(t, Failure::Kind::Sink, {}, taken.error());
        return 0;
      }
    }
  }
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t.failure || !t.headers_done) return 0;
  t.watch.note(bytes, Clock::now());
  // Catches a body whose length was not announced. With a cap of 1000 and 900 bytes received, a
  // chunk of 200 is refused whole, and `received` stays at 900.
  if (t.limits->max_bytes != 0 && t.received + bytes > t.limits->max_bytes) {
    t.failure = failed(t, Failure::Kind::TooLarge,
                       "more than " + std::to_string(t.limits->max_bytes) + " bytes");
    return 0;
  }
  if (auto written = (*t.sink)(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(data), bytes));
      !written) {
    t.failure = failed(t, Failure::Kind::Sink, {}, written.error());
    return 0;
  }
  // Counted only after the sink took the chunk, so a failure reports exactly what the sink holds.
  t.received += bytes;
  if (*t.progress) (*t.progress)(t.received, t.info.content_length.value_or(0));
  return bytes;
}

// libcurl also calls this while no data arrives, which is how silence is noticed: the other two
// callbacks run only when bytes come in. A nonzero return aborts the transfer.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.failure) return 1;
  if (std::string why = t.watch.broken(Clock::now()); !why.empty()) {
    t.failure = failed(t, Failure::Kind::TimedOut, why);
    return 1;
  }
  return 0;
}

void global_init() {
  // Without this, the first curl_easy_init would do the global setup itself, which is not safe on
  // every libcurl build when several threads start at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Failure refused(std::string reason) {
  return Failure{Failure::Kind::Connection, 0, std::move(reason), {}, 0, {}};
}

}  // namespace

std::expected<FileInfo, Failure> request(const Target& target, const Range* range,
                                         const Limits& limits, const Sink& sink,
                                         const Progress& progress, const Accepted& accepted) {
  // The order matters: safe_request_text refuses an empty path, so front() below has a character
  // to read. A space would split the request line.
  if (!safe_request_text(target.host) || !safe_request_text(target.path) ||
      target.path.front() != '/' || target.path.find(' ') != std::string::npos)
    return std::unexpected(refused("not a valid address: " + target_text(target)));
  // A zero length would make the last byte `offset - 1`, and a sum that wraps past 64 bits would
  // ask for a range that ends before it starts.
  if (range != nullptr && (range->length == 0 || range->offset + range->length < range->offset ||
                           (!range->if_range.empty() && !safe_request_text(range->if_range))))
    return std::unexpected(refused("not a valid range request"));
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(refused("libcurl could not start a transfer"));

  // An IPv6 literal is written in brackets in a URL.
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]"
                                                                   : target.host;
  std::string url = "https://" + host + ":" + std::to_string(target.port) + target.path;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // The append returns the head of the same list, so ownership is released first; otherwise
    // reset() would free the list it is about to keep.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add_header("Accept-Encoding: identity");
  if (range != nullptr) {
    // The last byte is inclusive: offset 100 and length 50 give "bytes=100-149".
    add_header("Range: bytes=" + std::to_string(range->offset) + "-" +
               std::to_string(range->offset + range->length - 1));
    if (!range->if_range.empty()) add_header("If-Range: " + range->if_range);
  }
  if (!headers) return std::unexpected(refused("libcurl could not hold the request's headers"));

  Transfer t(limits, Clock::now());
  t.range = range;
  t.sink = &sink;
  t.progress = &progress;
  t.accepted = &accepted;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Behind a proxy, the reply to CONNECT would otherwise reach on_header as an answer of its own.
  // Its 200 and blank line would be judged as the file's, and a range request would end as
  // RangeIgnored.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // other threads are running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora_pull");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls on_tick only when progress reporting is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode result = curl_easy_perform(c);
  // Comes before `result` is looked at: a callback that stops the transfer makes libcurl report a
  // write or abort error, which would otherwise be returned as Connection.
  if (t.failure) {
    t.failure->received = t.received;
    return std::unexpected(*t.failure);
  }
  std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return std::unexpected(failed(t, Failure::Kind::TimedOut, reason));
    case CURLE_PARTIAL_FILE:
      return std::unexpected(failed(t, Failure::Kind::Truncated, reason));
    default:
      return std::unexpected(failed(t, Failure::Kind::Connection, reason));
  }
  // Even after CURLE_OK, the answer must have had complete headers and, when a length was
  // announced, exactly that many body bytes.
  if (!t.headers_done || (t.info.content_length && t.received != *t.info.content_length))
    return std::unexpected(failed(t, Failure::Kind::Truncated, {}));
  return t.info;
}

}  // namespace platform::https
