#include "zip/checksum.h"

#include <zlib.h>

#include <algorithm>

namespace zip {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  uLong value = crc;
  while (!data.empty()) {
    // zlib counts in uInt; hand over at most 1 GiB at a time.
    size_t n = std::min<size_t>(data.size(), size_t{1} << 30);
    value = ::crc32(value, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace zip
