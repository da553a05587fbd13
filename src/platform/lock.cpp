// The part of the lock that needs no system call.
#include "platform/lock.h"

namespace platform {

// Ownership of the lock's handle is the same on both sides; only release() is the system's.
FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
FileLock::~FileLock() {
  release();
}

}  // namespace platform
