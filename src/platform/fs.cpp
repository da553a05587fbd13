// The parts of file access built on the system's own: the same on both sides.
#include "platform/fs.h"

namespace platform {

std::expected<void, SysError> write_file(const std::string& path, std::string_view content) {
  auto file = create_for_write(path);
  if (!file) return std::unexpected(file.error());
  auto written =
      file->write_all(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!written) return written;
  return file->close();
}

}  // namespace platform
