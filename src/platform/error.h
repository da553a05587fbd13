// Operating-system errors as values.
#ifndef VELMORA_PLATFORM_ERROR_H_
#define VELMORA_PLATFORM_ERROR_H_

#include <string>

namespace platform {

/// A failed system call: the system's code and its own message for it.
struct SysError {
  int code = 0;
  std::string message;  // the system's text for `code`, trailing white space removed

  /// What the user sees: "<message> (os error <code>)".
  std::string text() const { return message + " (os error " + std::to_string(code) + ")"; }
};

/// The error of the last failed system call on this thread (errno, or GetLastError()).
SysError last_error();

/// The error for a given system code, with the system's own message.
SysError error_from_code(int code);

/// True for the "permission denied" kind: access denied (5) and the sockets layer's access
/// denied (10013) on Windows; EACCES and EPERM on POSIX.
bool is_permission_denied(const SysError& e);

/// True when the system reports a wait or read that ran out of time.
bool is_timeout(const SysError& e);

/// The system's own "timed out" error, for limits the program enforces itself.
SysError timeout_error();

}  // namespace platform

#endif  // VELMORA_PLATFORM_ERROR_H_
