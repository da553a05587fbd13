/*
 * Turns Windows and Winsock error codes into SysError values, all built by error_from_code, and
 * sorts them into permission and timeout kinds.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/error.h"
#include "platform/unicode.h"

namespace platform {

SysError error_from_code(int code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast of &buf; LocalFree
  // must release it.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf),
                           0, nullptr);
  std::string message;
  if (n > 0 && buf) message = to_utf8(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  // System messages end in a line break: trimmed, code 5 reads "Access is denied. (os error 5)" on
  // one line.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t'))
    message.pop_back();
  if (message.empty()) message = "Unknown error";
  return SysError{code, message};
}

SysError last_error() { return error_from_code(static_cast<int>(GetLastError())); }

bool is_permission_denied(const SysError& e) {
  return e.code == ERROR_ACCESS_DENIED || e.code == WSAEACCES;
}

bool is_timeout(const SysError& e) {
  return e.code == WSAETIMEDOUT || e.code == ERROR_TIMEOUT || e.code == WAIT_TIMEOUT;
}

SysError timeout_error() { return error_from_code(WSAETIMEDOUT); }

}  // namespace platform
