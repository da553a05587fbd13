// A lock that keeps a second process out of work that must not run twice at once.
//
// The lock is an open file: held with no sharing on Windows, under flock() on POSIX. The
// system drops it whenever the holding process ends, however it ends (a crash, a kill, a
// power loss), so a lock file left on disk by a dead process never shuts anyone out: only
// a live holder does. The file itself stays; removing it on release would let a waiter
// that already opened the old file and a newcomer that creates a new one both "hold" it.
//
// A link at the lock's name is never followed, so the lock can neither be pointed at
// another file to open it nor make the updater create a file elsewhere. Only a plain file
// is ever locked: a link or a folder at the name is held by no one, and is removed as
// itself (a link, never its target) so that a lock file can take its place. A plain lock
// file is never removed: it may be held. The lock is not
// inherited by the programs the process starts.
#ifndef VELMORA_PLATFORM_LOCK_H_
#define VELMORA_PLATFORM_LOCK_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {

/// A held lock; released when destroyed, by release(), or when the process ends.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != -1; }
  /// Lets go of the lock now; another process may take it at once.
  void release();

  explicit FileLock(intptr_t handle) : handle_(handle) {}

 private:
  intptr_t handle_ = -1;
};

/// One try at the lock on the file `path`, creating the file when it is missing. Returns
/// the lock; std::nullopt when another process holds it; or the system's error when the
/// file cannot be opened at all (no right to create it, a link or folder at the name that
/// cannot be removed).
std::expected<std::optional<FileLock>, SysError> try_lock_file(const std::string& path);

}  // namespace platform

#endif  // VELMORA_PLATFORM_LOCK_H_
