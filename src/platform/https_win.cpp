// The Windows HTTPS: WinHTTP, which checks the server's certificate against the system's
// store (no flag here ever relaxes that) and takes the system's proxy settings: the automatic
// proxy where Windows offers it (8.1 and later), the configured one otherwise. WinHTTP parses
// the answer; the status and the few headers the caller judges are asked for once the
// headers are in, before any of the body is read.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "platform/https.h"
#include "platform/https_answer.h"
#include "platform/unicode.h"

namespace platform::https {
namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// WinHTTP's codes (12001 and up) have their texts in winhttp.dll, not in the system's table.
std::string winhttp_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  DWORD n = FormatMessageW(flags | (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0) |
                               FORMAT_MESSAGE_FROM_SYSTEM,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = to_utf8(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '.'))
      text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) {
    // Wine's winhttp.dll carries no message table.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: text = "The operation timed out"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "The server name could not be resolved"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: text = "Could not connect to the server"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: text = "The connection was reset or ended"; break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "The server's answer is not valid"; break;
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
        text = "The server's certificate is not trusted";
        break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: text = "The secure connection failed"; break;
      default: text = "WinHTTP error"; break;
    }
  }
  return text + " (os error " + std::to_string(code) + ")";
}

Failure failed_call(DWORD code, int status, uint64_t received) {
  Failure failure;
  failure.kind = code == ERROR_WINHTTP_TIMEOUT ? Failure::Kind::TimedOut
                                               : Failure::Kind::Connection;
  failure.status = status;
  failure.reason = winhttp_text(code);
  failure.received = received;
  return failure;
}

DWORD timeout_value(std::chrono::milliseconds limit) {
  // 0 is WinHTTP's "no limit" too; anything above fits a DWORD's milliseconds.
  return static_cast<DWORD>(std::min<long long>(limit.count(), 0x7fffffff));
}

// A header as text, "" when the answer has none.
std::string query_text(HINTERNET request, DWORD what) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(bytes / sizeof(wchar_t));
  return to_utf8(value);
}

HINTERNET open_session() {
  // The automatic proxy (WPAD, a PAC script) where the system has it; older systems and Wine
  // refuse the flag, and then the configured proxy applies.
  constexpr DWORD kAutomaticProxy = 4;  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
  HINTERNET session = WinHttpOpen(L"velmora_pull", kAutomaticProxy, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr)
    session = WinHttpOpen(L"velmora_pull", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return nullptr;
  // TLS 1.2 or later; a system without 1.3 refuses its flag and keeps 1.2.
  constexpr DWORD kTls13 = 0x00002000;  // WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kTls13;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

}  // namespace

std::expected<FileInfo, Failure> request(const Target& target, const Range* range,
                                         const Limits& limits, const Sink& sink,
                                         const Progress& progress, const Accepted& accepted) {
  Failure invalid;
  if (!safe_request_text(target.host) || !safe_request_text(target.path) ||
      target.path.front() != '/' || target.path.find(' ') != std::string::npos) {
    invalid.reason = "not a valid address: " + target_text(target);
    return std::unexpected(invalid);
  }
  if (range != nullptr && (range->length == 0 || range->offset + range->length < range->offset ||
                           (!range->if_range.empty() && !safe_request_text(range->if_range)))) {
    invalid.reason = "not a valid range request";
    return std::unexpected(invalid);
  }

  Handle session(open_session());
  if (session.h == nullptr) return std::unexpected(failed_call(GetLastError(), 0, 0));
  const DWORD connect = timeout_value(limits.connect);
  const DWORD wait = timeout_value(limits.inactivity);
  WinHttpSetTimeouts(session.h, static_cast<int>(connect), static_cast<int>(connect),
                     static_cast<int>(wait), static_cast<int>(wait));
  Handle connection(WinHttpConnect(session.h, to_wide(target.host).c_str(), target.port, 0));
  if (connection.h == nullptr) return std::unexpected(failed_call(GetLastError(), 0, 0));
  Handle request(WinHttpOpenRequest(connection.h, L"GET", to_wide(target.path).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_SECURE));
  if (request.h == nullptr) return std::unexpected(failed_call(GetLastError(), 0, 0));
  // The wait for the answer's headers has its own limit, infinite unless set (Wine also takes
  // it for the TLS handshake).
  DWORD response_wait = wait;
  WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait,
                   sizeof response_wait);
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);

  std::string headers = "Accept-Encoding: identity\r\n";
  if (range != nullptr) {
    headers += "Range: bytes=" + std::to_string(range->offset) + "-" +
               std::to_string(range->offset + range->length - 1) + "\r\n";
    if (!range->if_range.empty()) headers += "If-Range: " + range->if_range + "\r\n";
  }
  std::wstring wide_headers = to_wide(headers);
  const auto start = Clock::now();
  TransferWatch watch(limits, start);
  if (!WinHttpSendRequest(request.h, wide_headers.c_str(), static_cast<DWORD>(-1L),
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr)) {
    DWORD code = GetLastError();
    Failure failure = failed_call(code, 0, 0);
    // A handshake or an answer that never came may end in another error than the time-out
    // (Wine reports a secure channel error); the watch knows the server stayed silent.
    if (std::string why = watch.broken(Clock::now()); !why.empty()) {
      failure.kind = Failure::Kind::TimedOut;
      failure.reason = why + ": " + failure.reason;
    }
    return std::unexpected(failure);
  }

  FileInfo info;
  DWORD status = 0, status_bytes = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(failed_call(GetLastError(), 0, 0));
  info.status = static_cast<int>(status);
  std::string length = query_text(request.h, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length.empty()) info.content_length = parse_length(length);
  info.etag = query_text(request.h, WINHTTP_QUERY_ETAG);
  info.last_modified = query_text(request.h, WINHTTP_QUERY_LAST_MODIFIED);
  std::string content_range = query_text(request.h, WINHTTP_QUERY_CONTENT_RANGE);
  if (auto refused = judge_answer(info, content_range, range, limits)) {
    refused->answer = info;
    return std::unexpected(*refused);  // the request is closed with its body unread
  }
  // Once the headers are in, a failure carries them.
  auto failed = [&info](Failure failure) {
    failure.answer = info;
    return std::unexpected(std::move(failure));
  };
  if (accepted) {
    if (auto taken = accepted(info); !taken)
      return failed(Failure{Failure::Kind::Sink, info.status, {}, taken.error(), 0, {}});
  }

  std::vector<uint8_t> buffer(256 * 1024);
  uint64_t received = 0;
  for (;;) {
    auto now = Clock::now();
    if (std::string why = watch.broken(now); !why.empty())
      return failed(Failure{Failure::Kind::TimedOut, info.status, why, {}, received, {}});
    DWORD limit = timeout_value(watch.wait_left(now));
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &limit, sizeof limit);
    // Only what has arrived is read: a read asked for more waits to fill the whole buffer,
    // and (under Wine) loses the bytes it had when the connection breaks meanwhile, which a
    // download that goes on after the break needs.
    DWORD available = 0, got = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available) ||
        (available > 0 &&
         !WinHttpReadData(request.h, buffer.data(),
                          std::min(available, static_cast<DWORD>(buffer.size())), &got))) {
      DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_TIMEOUT) {
        std::string why = watch.broken(Clock::now());
        return failed(Failure{Failure::Kind::TimedOut, info.status,
                              why.empty() ? winhttp_text(code) : why, {}, received, {}});
      }
      return failed(failed_call(code, info.status, received));
    }
    if (got == 0) break;
    watch.note(got, Clock::now());
    if (limits.max_bytes != 0 && received + got > limits.max_bytes)
      return failed(Failure{Failure::Kind::TooLarge, info.status,
                            "more than " + std::to_string(limits.max_bytes) + " bytes", {},
                            received, {}});
    if (auto written = sink(std::span<const uint8_t>(buffer.data(), got)); !written)
      return failed(Failure{Failure::Kind::Sink, info.status, {}, written.error(), received, {}});
    received += got;
    if (progress) progress(received, info.content_length.value_or(0));
  }
  if (info.content_length && received != *info.content_length)
    return failed(Failure{Failure::Kind::Truncated, info.status, {}, {}, received, {}});
  return info;
}

}  // namespace platform::https
