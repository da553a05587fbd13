#include "zip/traditional_crypto.h"

#include <array>

namespace zip {
namespace {

// The keys advance with a bare CRC-32 step (no inversion before or after), one byte at a
// time, so this needs its own table rather than a whole-buffer CRC function.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

inline uint32_t crc_step(uint32_t crc, uint8_t b) {
  return kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

TraditionalDecryptor::TraditionalDecryptor(std::span<const uint8_t> password) {
  for (uint8_t b : password) update_keys(b);
}

void TraditionalDecryptor::update_keys(uint8_t plain) {
  key0_ = crc_step(key0_, plain);
  key1_ = (key1_ + (key0_ & 0xFF)) * 134775813u + 1;
  key2_ = crc_step(key2_, static_cast<uint8_t>(key1_ >> 24));
}

void TraditionalDecryptor::decrypt(std::span<uint8_t> data) {
  for (uint8_t& b : data) {
    uint32_t t = (key2_ | 2) & 0xFFFF;
    b = static_cast<uint8_t>(b ^ ((t * (t ^ 1)) >> 8));
    update_keys(b);
  }
}

}  // namespace zip
