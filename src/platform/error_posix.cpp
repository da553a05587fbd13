/*
 * Turns errno codes into SysError values, all built by error_from_code, and sorts them into
 * permission and timeout kinds.
 */
#include <errno.h>
#include <string.h>

#include "platform/error.h"

namespace platform {

SysError error_from_code(int code) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message = text ? text : "Unknown error";
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t'))
    message.pop_back();
  return SysError{code, message};
}

// Call it before any cleanup that may change errno, or save the code first.
SysError last_error() { return error_from_code(errno); }

bool is_permission_denied(const SysError& e) { return e.code == EACCES || e.code == EPERM; }

// EAGAIN counts because a socket read that outlasts SO_RCVTIMEO fails with it.
bool is_timeout(const SysError& e) {
  return e.code == ETIMEDOUT || e.code == EAGAIN || e.code == EWOULDBLOCK;
}

SysError timeout_error() { return error_from_code(ETIMEDOUT); }

}  // namespace platform
