#include "zip/io.h"

namespace zip {

std::expected<void, Error> read_exact_at(ByteSource& source, uint64_t offset,
                                         std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = source.read_at(offset, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(Error{ErrorKind::Io, "Archive file ended early"});
    buf = buf.subspan(*n);
    offset += *n;
  }
  return {};
}

}  // namespace zip
