// Byte counts as people read them, in units of 1024.
//
// The updater writes sizes in two spellings, each where users have always seen it: the
// download's progress bar ("1.50 KiB", rounded to two decimals) and the messages about disk
// space and partial updates ("1.4 KB", one decimal rounded down, so that a shortfall never
// reads as enough). One function writes both, so that the units and the division are
// written once.
#ifndef VELMORA_UTIL_BYTE_SIZE_H_
#define VELMORA_UTIL_BYTE_SIZE_H_

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace util {

enum class ByteUnits {
  /// "0 B", "1023 B", "1.50 KiB", "512.00 MiB", ... up to EiB (the progress bar).
  Binary,
  /// "512 bytes", "1.4 KB", "20.0 MB", "5.0 GB", ... up to TB (the run's messages).
  Short,
};

inline std::string byte_size_text(uint64_t bytes, ByteUnits style) {
  static constexpr const char* kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  static constexpr const char* kShort[] = {"KB", "MB", "GB", "TB"};
  const bool binary = style == ByteUnits::Binary;
  if (bytes < 1024) return std::to_string(bytes) + (binary ? " B" : " bytes");
  const size_t units = binary ? std::size(kBinary) : std::size(kShort);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < units) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  if (binary) {
    std::snprintf(text, sizeof text, "%.2f %s", value, kBinary[unit]);
  } else {
    uint64_t tenths = static_cast<uint64_t>(value * 10);
    std::snprintf(text, sizeof text, "%llu.%llu %s",
                  static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10), kShort[unit]);
  }
  return text;
}

}  // namespace util

#endif  // VELMORA_UTIL_BYTE_SIZE_H_
