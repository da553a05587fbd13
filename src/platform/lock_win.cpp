#include <windows.h>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/wide_path.h"

namespace platform {

void FileLock::release() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::expected<std::optional<FileLock>, SysError> try_lock_file(const std::string& path) {
  // A link (any reparse point) or a folder at the name goes as itself, never what a link
  // points to, and a lock file is made in its place. An earlier updater may have opened a
  // link to a file as its lock; while it holds it, the deletion fails with a sharing
  // violation, which is a held lock like any other.
  if (FileKind kind = entry_kind(path); kind == FileKind::Link || kind == FileKind::Directory) {
    if (auto removed = remove_entry(path); !removed && entry_kind(path) != FileKind::Missing) {
      if (removed.error().code == ERROR_SHARING_VIOLATION) return std::optional<FileLock>();
      return std::unexpected(removed.error());
    }
  }
  // No sharing: while this handle is open, every other open of the file fails with a
  // sharing violation. FILE_FLAG_OPEN_REPARSE_POINT opens a link at the name itself rather
  // than its target. The handle is not inheritable (no security attributes), so the
  // application started by the run does not keep the lock alive.
  HANDLE h = CreateFileW(to_wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
      return std::optional<FileLock>();
    return std::unexpected(error_from_code(static_cast<int>(code)));
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<intptr_t>(h)));
}

}  // namespace platform
