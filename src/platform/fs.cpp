// The parts of file access built on the system's own: the same on both sides.
#include "platform/fs.h"

namespace platform {

std::expected<size_t, SysError> read_full_at(File& file, uint64_t offset, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = file.read_at(offset + done, buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

std::expected<void, SysError> write_file(const std::string& path, std::string_view content) {
  auto file = create_for_write(path);
  if (!file) return std::unexpected(file.error());
  auto written =
      file->write_all(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!written) return written;
  return file->close();
}

std::expected<void, SysError> remove_entry(const std::string& path) {
  FileKind kind = entry_kind(path);
  // remove_tree removes a link as itself, whether it stands for a folder or a file.
  if (kind == FileKind::Directory || kind == FileKind::Link) return remove_tree(path);
  return remove_file(path);
}

}  // namespace platform
