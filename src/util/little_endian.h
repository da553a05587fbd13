// Little-endian fields of the binary formats the updater reads: the ZIP archive and the
// Windows executable.
#ifndef VELMORA_UTIL_LITTLE_ENDIAN_H_
#define VELMORA_UTIL_LITTLE_ENDIAN_H_

#include <cstdint>

namespace util {

inline uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

}  // namespace util

#endif  // VELMORA_UTIL_LITTLE_ENDIAN_H_
