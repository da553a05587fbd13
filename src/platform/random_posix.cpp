/*
 * Fills a buffer from getrandom and hands back the system error when a call fails.
 */
#include <errno.h>
#include <sys/random.h>

#include "platform/random.h"

namespace platform {

std::expected<void, SysError> random_bytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A call may deliver fewer bytes than asked, so the next one starts after those already
    // written.
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace platform
