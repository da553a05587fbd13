// CRC-32 (the ZIP and zlib polynomial), from zlib's fast implementation.
#ifndef VELMORA_ZIP_CHECKSUM_H_
#define VELMORA_ZIP_CHECKSUM_H_

#include <cstdint>
#include <span>

namespace zip {

/// Continues `crc` (0 to start) over `data`.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data);

}  // namespace zip

#endif  // VELMORA_ZIP_CHECKSUM_H_
