// Random numbers from the system's generator, for choices that must differ from one machine
// to the next and that nobody can predict (the group a release in stages reaches this
// machine with).
#ifndef VELMORA_PLATFORM_RANDOM_H_
#define VELMORA_PLATFORM_RANDOM_H_

#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.h"

namespace platform {

/// Fills `out` with random bytes.
std::expected<void, SysError> random_bytes(std::span<uint8_t> out);

/// A number from 0 to `bound` - 1, every one as likely; `bound` is 1 to 256.
std::expected<uint32_t, SysError> random_below(uint32_t bound);

}  // namespace platform

#endif  // VELMORA_PLATFORM_RANDOM_H_
