#include "platform/random.h"

#include <array>

namespace platform {

std::expected<uint32_t, SysError> random_below(uint32_t bound) {
  // Bytes at or above the last whole multiple of `bound` are drawn again, so that no number
  // comes up more often than the others.
  const uint32_t limit = 256 - 256 % bound;
  std::array<uint8_t, 16> bytes{};
  for (;;) {
    if (auto filled = random_bytes(bytes); !filled) return std::unexpected(filled.error());
    for (uint8_t b : bytes)
      if (b < limit) return b % bound;
  }
}

}  // namespace platform
