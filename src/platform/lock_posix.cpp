#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/lock.h"

namespace platform {

void FileLock::release() {
  if (handle_ == -1) return;
  // Closing the only descriptor of the open file drops its flock.
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::expected<std::optional<FileLock>, SysError> try_lock_file(const std::string& path) {
  // Only a plain file is ever locked, so a link or a folder at the name is held by no one:
  // it goes as itself (never what a link points to), and a lock file is made in its place.
  if (FileKind kind = entry_kind(path); kind == FileKind::Link || kind == FileKind::Directory) {
    if (auto removed = remove_entry(path); !removed && entry_kind(path) != FileKind::Missing)
      return std::unexpected(removed.error());
  }
  // O_NOFOLLOW: a link at the name fails with ELOOP instead of being followed. O_CLOEXEC:
  // the application the run starts does not carry the lock on after the updater ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  // Only a plain file serves: not a folder or a device that happens to have the name.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(error_from_code(EACCES));
  }
  // flock locks belong to the open file, not to the process: two opens of the same file,
  // even in one process, exclude each other.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    SysError error = last_error();
    ::close(fd);
    if (error.code == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(error);
  }
  return std::optional<FileLock>(FileLock(fd));
}

}  // namespace platform
