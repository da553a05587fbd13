#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "platform/wide_path.h"

namespace platform {
namespace {

std::expected<void, SysError> ok() {
  return {};
}
std::unexpected<SysError> fail() {
  return std::unexpected(last_error());
}
std::unexpected<SysError> fail(DWORD code) {
  return std::unexpected(error_from_code(static_cast<int>(code)));
}

HANDLE h_of(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows FILETIME counts 100 ns ticks since 1601; the system clock counts since 1970.
constexpr int64_t kEpochDifferenceTicks = 116444736000000000LL;

std::chrono::system_clock::time_point from_filetime(FILETIME ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since_epoch = std::chrono::nanoseconds((ticks - kEpochDifferenceTicks) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

FILETIME to_filetime(std::chrono::system_clock::time_point t) {
  int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
      kEpochDifferenceTicks;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

}  // namespace

std::expected<FileInfo, SysError> stat_path(const std::string& path) {
  // Opening with backup semantics reads folders too and follows links to their targets.
  HANDLE h = CreateFileW(to_wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Some entries (system files in use) refuse even attribute access; fall back to the
    // folder's own record of them.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(to_wide_path(path).c_str(), GetFileExInfoStandard, &data))
      return fail();
    FileInfo info;
    info.kind =
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::File;
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modified = from_filetime(data.ftLastWriteTime);
    return info;
  }
  BY_HANDLE_FILE_INFORMATION bhi;
  BOOL got = GetFileInformationByHandle(h, &bhi);
  SysError error = got ? SysError{} : last_error();
  CloseHandle(h);
  if (!got) return std::unexpected(error);
  FileInfo info;
  info.kind = (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory
              : (bhi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)  ? FileKind::Other
                                                                : FileKind::File;
  info.size = (static_cast<uint64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow;
  info.modified = from_filetime(bhi.ftLastWriteTime);
  return info;
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(h_of(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
File::~File() {
  if (handle_ != -1) CloseHandle(h_of(handle_));
}
bool File::is_open() const {
  return handle_ != -1;
}

std::expected<size_t, SysError> File::read(std::span<uint8_t> buf) {
  DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  DWORD got = 0;
  if (!ReadFile(h_of(handle_), buf.data(), want, &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail();
  }
  return got;
}

std::expected<size_t, SysError> File::read_at(uint64_t offset, std::span<uint8_t> buf) {
  DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h_of(handle_), buf.data(), want, &got, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail();
  }
  return got;
}

std::expected<void, SysError> File::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(h_of(handle_), data.data(), want, &done, nullptr)) return fail();
    if (done == 0) return fail(ERROR_WRITE_FAULT);
    data = data.subspan(done);
  }
  return ok();
}

std::expected<void, SysError> File::write_all_at(uint64_t offset, std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!WriteFile(h_of(handle_), data.data(), want, &done, &ov)) return fail();
    if (done == 0) return fail(ERROR_WRITE_FAULT);
    data = data.subspan(done);
    offset += done;
  }
  return ok();
}

std::expected<void, SysError> File::flush_to_disk() {
  if (!FlushFileBuffers(h_of(handle_))) return fail();
  return ok();
}

std::expected<uint64_t, SysError> File::size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h_of(handle_), &size)) return fail();
  return static_cast<uint64_t>(size.QuadPart);
}

std::expected<void, SysError> File::truncate() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h_of(handle_), start, nullptr, FILE_BEGIN)) return fail();
  if (!SetEndOfFile(h_of(handle_))) return fail();
  return ok();
}

std::expected<void, SysError> File::close() {
  if (handle_ == -1) return ok();
  HANDLE h = h_of(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return fail();
  return ok();
}

namespace {

// A link at a name the updater writes is never written through: whoever may write in the
// folder could have put a symbolic link or a junction there to make the updater change a
// file elsewhere, or a hard link to share the data of one. The name is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT); a reparse point, or a file with more than one name, is
// deleted (the link, not its target) and a file of the updater's own created in its place.
// Devices and pipes are not links and are written as they are.
std::expected<File, SysError> create_own_file(const std::string& path, DWORD access,
                                              DWORD share, bool truncate) {
  std::wstring w = to_wide_path(path);
  for (int attempt = 0;; ++attempt) {
    HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    if (GetFileType(h) != FILE_TYPE_DISK) return File(reinterpret_cast<intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION bhi;
    if (!GetFileInformationByHandle(h, &bhi)) {
      SysError error = last_error();
      CloseHandle(h);
      return std::unexpected(error);
    }
    if ((bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || bhi.nNumberOfLinks > 1) {
      CloseHandle(h);
      if (attempt > 0) return fail(ERROR_CANT_ACCESS_FILE);
      if (auto removed = remove_file(path); !removed) return std::unexpected(removed.error());
      continue;
    }
    if (truncate && !SetEndOfFile(h)) {  // the position is 0 after the open
      SysError error = last_error();
      CloseHandle(h);
      return std::unexpected(error);
    }
    return File(reinterpret_cast<intptr_t>(h));
  }
}

}  // namespace

std::expected<File, SysError> open_file(const std::string& path, const OpenOptions& o) {
  // Appending asks for no right to write elsewhere than at the end; the size is still read.
  DWORD write_access =
      o.append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE : GENERIC_WRITE;
  if (o.read) write_access |= GENERIC_READ;
  if (o.write && o.create)
    return create_own_file(path, write_access, o.share ? kShareAll : 0, o.truncate);
  DWORD access = o.write ? write_access : GENERIC_READ;
  DWORD disposition = o.create ? (o.truncate ? CREATE_ALWAYS : OPEN_ALWAYS)
                               : (o.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING);
  HANDLE h = CreateFileW(to_wide_path(path).c_str(), access, o.share ? kShareAll : 0, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  return File(reinterpret_cast<intptr_t>(h));
}

// CREATE_NEW fails on any entry at the name, and with FILE_FLAG_OPEN_REPARSE_POINT a
// symbolic link or junction there is met as itself, never followed: the file opened is the
// one just made, with no other name and nothing to truncate.
std::expected<File, SysError> create_new_for_write(const std::string& path) {
  HANDLE h = CreateFileW(to_wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  return File(reinterpret_cast<intptr_t>(h));
}

std::expected<void, SysError> remove_file(const std::string& path) {
  std::wstring w = to_wide_path(path);
  if (DeleteFileW(w.c_str())) return ok();
  SysError error = last_error();
  if (error.code == ERROR_ACCESS_DENIED) {
    // A read-only file refuses deletion; clear the attribute and try once more.
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        (attrs & FILE_ATTRIBUTE_READONLY)) {
      if (SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        if (DeleteFileW(w.c_str())) return ok();
        error = last_error();
        SetFileAttributesW(w.c_str(), attrs);
      }
    }
  }
  return std::unexpected(error);
}

std::expected<void, SysError> rename_replace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(to_wide_path(from).c_str(), to_wide_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING))
    return fail();
  return ok();
}

std::expected<void, SysError> create_dirs(const std::string& path) {
  std::wstring w = to_wide_path(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ok();
    return fail(ERROR_ALREADY_EXISTS);
  }
  if (auto parent = parent_path(path); parent && !parent->empty()) {
    if (auto made = create_dirs(*parent); !made) return made;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    SysError error = last_error();
    attrs = GetFileAttributesW(w.c_str());
    if (error.code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return ok();
    return std::unexpected(error);
  }
  return ok();
}

std::expected<uint64_t, SysError> free_space(const std::string& path) {
  ULARGE_INTEGER available{};
  // The caller's share: disk quotas included.
  if (!GetDiskFreeSpaceExW(to_wide_path(path).c_str(), &available, nullptr, nullptr))
    return fail();
  return static_cast<uint64_t>(available.QuadPart);
}

std::expected<void, SysError> remove_dir(const std::string& path) {
  if (!RemoveDirectoryW(to_wide_path(path).c_str())) return fail();
  return ok();
}

bool is_link(const std::string& path) {
  DWORD attrs = GetFileAttributesW(to_wide_path(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

FileKind entry_kind(const std::string& path) {
  // The attributes are the entry's own: a reparse point is reported, not followed.
  DWORD attrs = GetFileAttributesW(to_wide_path(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::File;
}

std::expected<void, SysError> remove_tree(const std::string& path) {
  std::wstring w = to_wide_path(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail();
  // A link to a file is removed as a file; a link to a folder below, as an empty folder.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return remove_file(path);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(ERROR_DIRECTORY);
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto entries = list_dir(path);
    if (!entries) return std::unexpected(entries.error());
    for (auto& entry : *entries) {
      if (!entry) return std::unexpected(entry.error());
      std::string child = join_path(path, *entry);
      DWORD cattrs = GetFileAttributesW(to_wide_path(child).c_str());
      if (cattrs == INVALID_FILE_ATTRIBUTES) return fail();
      if ((cattrs & FILE_ATTRIBUTE_DIRECTORY) && !(cattrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (auto removed = remove_tree(child); !removed) return removed;
      } else if (cattrs & FILE_ATTRIBUTE_DIRECTORY) {
        if (!RemoveDirectoryW(to_wide_path(child).c_str())) return fail();
      } else if (auto removed = remove_file(child); !removed) {
        return removed;
      }
    }
  }
  if (!RemoveDirectoryW(w.c_str())) {
    SysError error = last_error();
    if (error.code == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) &&
        RemoveDirectoryW(w.c_str()))
      return ok();
    return std::unexpected(error);
  }
  return ok();
}

std::expected<std::vector<std::expected<std::string, SysError>>, SysError> list_dir(
    const std::string& path) {
  std::wstring pattern = to_wide_path(join_path(path, "*"));
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    // An empty folder still lists "." and ".."; "no files" here means no such folder.
    return fail();
  }
  std::vector<std::expected<std::string, SysError>> names;
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") names.push_back(to_utf8(name));
    if (!FindNextFileW(h, &data)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) names.push_back(std::unexpected(last_error()));
      break;
    }
  }
  FindClose(h);
  return names;
}

std::expected<void, SysError> set_read_only(const std::string& path, bool read_only) {
  std::wstring w = to_wide_path(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail();
  attrs = read_only ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(w.c_str(), attrs)) return fail();
  return ok();
}

std::expected<void, SysError> set_modified_time(const std::string& path,
                                                std::chrono::system_clock::time_point when) {
  HANDLE h = CreateFileW(to_wide_path(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  FILETIME ft = to_filetime(when);
  BOOL done = SetFileTime(h, nullptr, nullptr, &ft);
  SysError error = done ? SysError{} : last_error();
  CloseHandle(h);
  if (!done) return std::unexpected(error);
  return ok();
}

std::expected<std::string, SysError> current_dir() {
  wchar_t buf[32768];
  DWORD n = GetCurrentDirectoryW(32768, buf);
  if (n == 0 || n >= 32768) return fail();
  return to_utf8(std::wstring_view(buf, n));
}

std::expected<void, SysError> change_dir(const std::string& path) {
  if (!SetCurrentDirectoryW(to_wide(path).c_str())) return fail();
  return ok();
}

std::string temp_dir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n > 0 ? to_utf8(std::wstring_view(buf, n)) : std::string(".");
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

std::expected<File, SysError> File::duplicate() const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h_of(handle_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return fail();
  return File(reinterpret_cast<intptr_t>(copy));
}

// Read sharing only: a scanner or the availability probe may look, nobody may change,
// delete or rename the file while this handle is open.
// A link at the name is replaced, as by create_for_write.
// The guarded handle may rename its own file (DELETE access), while its share mode still
// keeps everyone else from deleting or renaming it.
std::expected<File, SysError> create_guarded(const std::string& path, bool truncate) {
  return create_own_file(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, truncate);
}

// Through the handle, so that a guarded file is never let go of; a handle opened without the
// right to rename (shared for deleting instead) is renamed by name.
std::expected<void, SysError> rename_open_file(File& file, const std::string& from,
                                               const std::string& to) {
  std::wstring name = to_wide_path(to);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  if (SetFileInformationByHandle(reinterpret_cast<HANDLE>(file.native_handle()), FileRenameInfo,
                                 info, static_cast<DWORD>(buffer.size())))
    return ok();
  if (GetLastError() != ERROR_ACCESS_DENIED) return fail();
  return rename_replace(from, to);
}

}  // namespace platform
