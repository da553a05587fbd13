/*
 * Makes a positional read all or nothing: a failed read and a short one both become Io errors,
 * told apart by message.
 */
#include "zip/io.h"

namespace zip {

std::expected<void, Error> read_exact_at(platform::File& file, uint64_t offset,
                                         std::span<uint8_t> buf) {
  auto n = platform::read_full_at(file, offset, buf);
  if (!n) {
    return std::unexpected(Error{ErrorKind::Io, "Could not read the archive: " + n.error().text()});
  }
  if (*n < buf.size()) return std::unexpected(Error{ErrorKind::Io, "Archive file ended early"});
  return {};
}

}  // namespace zip
