/*
 * Fills a buffer from the random generator Windows prefers, in pieces a ULONG can count.
 */
#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/random.h"

namespace platform {

std::expected<void, SysError> random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The call takes its length as a ULONG; without the cap, the cast would cut a larger size_t.
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, ULONG_MAX));
    NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(error_from_code(static_cast<int>(status)));
    done += n;
  }
  return {};
}

}  // namespace platform
