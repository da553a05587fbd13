#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/path.h"

namespace platform {
namespace {

std::expected<void, SysError> ok() {
  return {};
}
std::unexpected<SysError> fail() {
  return std::unexpected(last_error());
}
std::unexpected<SysError> fail(int code) {
  return std::unexpected(error_from_code(code));
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::File
              : S_ISDIR(st.st_mode) ? FileKind::Directory
                                    : FileKind::Other;
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

std::expected<FileInfo, SysError> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail();
  return info_of(st);
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
bool File::is_open() const {
  return handle_ >= 0;
}

std::expected<size_t, SysError> File::read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail();
  }
}

std::expected<size_t, SysError> File::read_at(uint64_t offset, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n =
        ::pread(static_cast<int>(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail();
  }
}

std::expected<void, SysError> File::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return ok();
}

std::expected<void, SysError> File::write_all_at(uint64_t offset, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data.data(), data.size(),
                         static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return ok();
}

std::expected<void, SysError> File::flush_to_disk() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail();
  return ok();
}

std::expected<uint64_t, SysError> File::size() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail();
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, SysError> File::truncate() {
  if (::ftruncate(static_cast<int>(handle_), 0) != 0) return fail();
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) return fail();
  return ok();
}

std::expected<void, SysError> File::close() {
  if (handle_ < 0) return ok();
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return fail();
  return ok();
}

namespace {

// A link at a name the updater writes is never written through: whoever may write in the
// folder could have put a symbolic link there to make the updater change a file elsewhere,
// or a hard link to share the data of one. The link is removed and a file of the
// updater's own created in its place; a link that appears between the check and the open
// fails the open (O_NOFOLLOW) or the check after it. Devices and pipes are not links and
// are written as they are (no one without the system's rights can make a device).
bool is_link_entry(const struct stat& st) {
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

// `access` is O_WRONLY or O_RDWR.
std::expected<File, SysError> create_own_file(const std::string& path, int access,
                                              bool truncate) {
  for (int attempt = 0;; ++attempt) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && is_link_entry(st)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail();
    }
    // Non-blocking, so that a pipe at the name cannot hold the open.
    int fd = ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == ELOOP && attempt == 0) continue;
      return fail();
    }
    bool stat_failed = ::fstat(fd, &st) != 0;
    if (stat_failed || is_link_entry(st)) {
      int code = stat_failed ? errno : ELOOP;
      ::close(fd);
      if (attempt == 0) continue;
      return fail(code);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
      int code = errno;
      ::close(fd);
      return fail(code);
    }
    return File(fd);
  }
}

}  // namespace

std::expected<File, SysError> open_file(const std::string& path, const OpenOptions& o) {
  int append = o.append ? O_APPEND : 0;
  if (o.write && o.create)
    return create_own_file(path, (o.read ? O_RDWR : O_WRONLY) | append, o.truncate);
  int flags = (o.write ? (o.read ? O_RDWR : O_WRONLY) | append : O_RDONLY) | O_CLOEXEC;
  if (o.create) flags |= O_CREAT;
  if (o.truncate) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail();
  // Opening a folder for reading succeeds on POSIX; as on Windows, a folder is not a file.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(EACCES);
  }
  return File(fd);
}

// O_EXCL fails on any entry at the name, a link too (which it never follows), so the file
// opened is the one just made: no link, no second name, no pipe to block on, and nothing
// to truncate.
std::expected<File, SysError> create_new_for_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail();
  return File(fd);
}

std::expected<void, SysError> remove_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (::unlink(path.c_str()) != 0) return fail();
  return ok();
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

FileKind entry_kind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (S_ISLNK(st.st_mode)) return FileKind::Link;
  return info_of(st).kind;
}

std::expected<void, SysError> rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail();
  return ok();
}

std::expected<void, SysError> create_dirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(EEXIST);
  }
  if (auto parent = parent_path(path); parent && !parent->empty()) {
    if (auto made = create_dirs(*parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail();
  }
  return ok();
}

std::expected<uint64_t, SysError> free_space(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return fail();
  // f_bavail: what an unprivileged writer may use, without the reserve kept for root.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::expected<void, SysError> remove_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail();
  return ok();
}

std::expected<void, SysError> remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail();
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail();
    return ok();
  }
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  auto entries = list_dir(path);
  if (!entries) return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    if (!entry) return std::unexpected(entry.error());
    std::string child = join_path(path, *entry);
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) return fail();
    if (S_ISDIR(cst.st_mode)) {
      if (auto removed = remove_tree(child); !removed) return removed;
    } else if (::unlink(child.c_str()) != 0) {
      return fail();
    }
  }
  return remove_dir(path);
}

std::expected<std::vector<std::expected<std::string, SysError>>, SysError> list_dir(
    const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail();
  std::vector<std::expected<std::string, SysError>> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) names.push_back(std::unexpected(last_error()));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(std::string(e->d_name));
  }
  ::closedir(dir);
  return names;
}

std::expected<void, SysError> set_read_only(const std::string& path, bool read_only) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail();
  mode_t mode = read_only ? (st.st_mode & ~mode_t{0222}) : (st.st_mode | S_IWUSR);
  if (::chmod(path.c_str(), mode & 07777) != 0) return fail();
  return ok();
}

std::expected<void, SysError> set_modified_time(const std::string& path,
                                                std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail();
  return ok();
}

std::expected<std::string, SysError> current_dir() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return fail();
  return std::string(buf);
}

std::expected<void, SysError> change_dir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return fail();
  return ok();
}

std::string temp_dir() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::expected<File, SysError> File::duplicate() const {
  int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail();
  return File(fd);
}

// No share modes here: the guard is the handle itself, which keeps the bytes it was opened
// on whatever becomes of the name.
// A link at the name is replaced, as by create_for_write.
// The descriptor follows the file whatever its name; nothing to do beyond the rename.
std::expected<void, SysError> rename_open_file(File&, const std::string& from,
                                               const std::string& to) {
  return rename_replace(from, to);
}

std::expected<File, SysError> create_guarded(const std::string& path, bool truncate) {
  return create_own_file(path, O_RDWR, truncate);
}

}  // namespace platform
