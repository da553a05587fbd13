// The byte layout shared by the ZIP reader's parts: little-endian fields, record
// signatures and extra-field lookup. Internal to src/zip.
#ifndef VELMORA_ZIP_FORMAT_H_
#define VELMORA_ZIP_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/little_endian.h"

namespace zip::format {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kZip64EndSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;

// General-purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagLzmaEndMarker = 1 << 1;
inline constexpr uint16_t kFlagDataDescriptor = 1 << 3;
inline constexpr uint16_t kFlagStrongEncryption = 1 << 6;
inline constexpr uint16_t kFlagUtf8 = 1 << 11;
inline constexpr uint16_t kFlagMaskedHeaders = 1 << 13;

// Extra field ids.
inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraUnicodePath = 0x7075;
inline constexpr uint16_t kExtraAes = 0x9901;

using util::le16;
using util::le32;
using util::le64;

/// The data of the first extra field with this id, if the fields up to it are well formed.
inline std::optional<std::span<const uint8_t>> find_extra(std::span<const uint8_t> extra,
                                                          uint16_t id) {
  while (extra.size() >= 4) {
    uint16_t field_id = le16(extra.data());
    size_t size = le16(extra.data() + 2);
    if (size > extra.size() - 4) return std::nullopt;
    if (field_id == id) return extra.subspan(4, size);
    extra = extra.subspan(4 + size);
  }
  return std::nullopt;
}

}  // namespace zip::format

#endif  // VELMORA_ZIP_FORMAT_H_
