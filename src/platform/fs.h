// File-system services. Relative paths resolve against the process's current folder.
//
// Every file the updater opens shares read, write and delete access with other processes
// (on Windows; POSIX has no such locks), so that an antivirus or the application's own
// processes are never locked out by the updater and never lock it out needlessly.
#ifndef VELMORA_PLATFORM_FS_H_
#define VELMORA_PLATFORM_FS_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Link and Missing come only from entry_kind: stat_path follows links.
enum class FileKind { File, Directory, Other, Link, Missing };

struct FileInfo {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

/// Metadata of a path, following links.
std::expected<FileInfo, SysError> stat_path(const std::string& path);

/// True when the path's metadata can be read (a file, a folder or anything else).
inline bool path_exists(const std::string& path) {
  return stat_path(path).has_value();
}

struct OpenOptions {
  bool write = false;     // open for writing instead of reading
  bool create = false;    // create when missing
  bool truncate = false;  // empty an existing file
  // Every write goes to the end of the file as it then is, in one piece, whoever else is
  // appending (O_APPEND; FILE_APPEND_DATA without FILE_WRITE_DATA on Windows).
  bool append = false;
  bool read = false;      // with `write`: reading through the handle too
  bool share = true;      // share read, write and delete access with other openers
};

/// An open file; closed when destroyed.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  /// Reads up to buf.size() bytes at the current position; 0 at the end of the file.
  std::expected<size_t, SysError> read(std::span<uint8_t> buf);
  /// Reads up to buf.size() bytes at `offset`, leaving the current position undefined.
  std::expected<size_t, SysError> read_at(uint64_t offset, std::span<uint8_t> buf);
  /// Writes all of `data` at the current position.
  std::expected<void, SysError> write_all(std::span<const uint8_t> data);
  /// Writes all of `data` at `offset`, leaving the current position undefined. Mixed with
  /// read_at (which on Windows moves the position), this is the way to write.
  std::expected<void, SysError> write_all_at(uint64_t offset, std::span<const uint8_t> data);
  /// Pushes the file's data to the storage device.
  std::expected<void, SysError> flush_to_disk();
  std::expected<uint64_t, SysError> size();
  /// Empties the file and puts the position back at its start, through this very handle, so
  /// that a file guarded against others can be written again from its first byte.
  std::expected<void, SysError> truncate();
  /// Closes the file now, reporting a failure of the close itself.
  std::expected<void, SysError> close();
  /// A second handle on the same open file, with the same access. The two share the file
  /// position, so read_at is the way to read through both.
  std::expected<File, SysError> duplicate() const;

  // The platform's handle, for the platform layer's own use.
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t native_handle() const { return handle_; }

 private:
  intptr_t handle_ = -1;
};

/// Reads from `offset` until `buf` is full or the file ends: the number of bytes read, fewer
/// than buf.size() only when the file ended first.
std::expected<size_t, SysError> read_full_at(File& file, uint64_t offset, std::span<uint8_t> buf);

/// Opening for writing with `create` never writes through a link: a symbolic link (a
/// reparse point on Windows), a hard link shared with another name, or any other entry
/// that is not a plain file of its own at `path` is removed first, and a new file created
/// in its place. Reading follows links.
std::expected<File, SysError> open_file(const std::string& path, const OpenOptions& options);
/// Opens an existing file for reading, sharing every access.
inline std::expected<File, SysError> open_for_read(const std::string& path) {
  return open_file(path, OpenOptions{});
}
/// Creates a file for writing, or truncates an existing one, sharing every access. A link
/// at `path` is replaced, never written through (see open_file).
inline std::expected<File, SysError> create_for_write(const std::string& path) {
  return open_file(path, OpenOptions{.write = true, .create = true, .truncate = true});
}

/// Creates a file for writing, sharing every access, only where nothing stands under the
/// name: an existing file, folder or link (even one to nothing) fails the call and is left
/// as it was. The file made is the caller's own, with no other name and nothing in it, so
/// nothing is looked up before or checked after: the cheap way to write many files into a
/// folder the run has just made.
std::expected<File, SysError> create_new_for_write(const std::string& path);

/// Creates a file for reading and writing, or truncates an existing one, that no other
/// opener may write, delete or rename while it stays open; others may still read it. What
/// the run checks through this handle stays what it reads back later. On Windows the open
/// fails with a sharing violation while another process has the file open for writing or
/// deleting. POSIX has no such lock: there a rename over the name or an unlink leaves this
/// file's bytes to whoever reads through the handle, but a writer can still change them.
/// With `truncate` false an existing file keeps its bytes (a download that goes on).
std::expected<File, SysError> create_guarded(const std::string& path, bool truncate = true);

/// Writes a whole file in one write, creating or truncating it (a link at `path` is
/// replaced, as by create_for_write).
std::expected<void, SysError> write_file(const std::string& path, std::string_view content);

/// Removes a file, read-only files included. A folder is not removed.
std::expected<void, SysError> remove_file(const std::string& path);

/// True when `path` is a symbolic link (on Windows, any reparse point: a junction too),
/// whether or not its target exists.
bool is_link(const std::string& path);

/// What stands at `path` itself, never following a link: Link for a symbolic link (on
/// Windows any reparse point, a junction too), whatever it points to or whether it points
/// anywhere; Missing when nothing can be seen there.
FileKind entry_kind(const std::string& path);

/// Removes whatever stands at `path` as itself: a link (never what it points to), a file,
/// or a folder with everything in it (see remove_tree).
std::expected<void, SysError> remove_entry(const std::string& path);

/// Renames, replacing an existing file at `to`.
std::expected<void, SysError> rename_replace(const std::string& from, const std::string& to);

/// Renames the open `file`, found at `from`, to `to` in the same folder, replacing a file
/// there; the handle stays open on the same bytes. A file from create_guarded keeps its
/// guard throughout: nobody else gets a moment to open it by either name in between.
std::expected<void, SysError> rename_open_file(File& file, const std::string& from,
                                               const std::string& to);

/// Creates a folder and any missing parents; an existing folder is fine, an existing file
/// of that name is an error.
std::expected<void, SysError> create_dirs(const std::string& path);

/// The bytes this process may still write on the volume that holds `path` (a folder or a
/// file).
std::expected<uint64_t, SysError> free_space(const std::string& path);

/// Removes an empty folder.
std::expected<void, SysError> remove_dir(const std::string& path);

/// Removes a folder and everything in it, read-only files included. A path that is not a
/// folder is an error, but for a link (to a folder, a file or nothing), which is removed
/// itself. Links inside are removed, not followed.
std::expected<void, SysError> remove_tree(const std::string& path);

/// The names of a folder's direct entries, in the order the system lists them, without
/// "." and "..". An entry the listing could not read is an error in its place.
std::expected<std::vector<std::expected<std::string, SysError>>, SysError> list_dir(
    const std::string& path);

/// Marks a file read-only or writable (only tests use it, to make files the run must cope with).
std::expected<void, SysError> set_read_only(const std::string& path, bool read_only);

/// Sets a path's last-modification time.
std::expected<void, SysError> set_modified_time(const std::string& path,
                                                std::chrono::system_clock::time_point when);

/// The process's current folder, and changing it (for tests and tools only: the updater
/// itself never changes its working folder).
std::expected<std::string, SysError> current_dir();
std::expected<void, SysError> change_dir(const std::string& path);

/// A folder for temporary files (the system's temp folder).
std::string temp_dir();

}  // namespace platform

#endif  // VELMORA_PLATFORM_FS_H_
