#include <errno.h>
#include <unistd.h>

#include "platform/console.h"

namespace platform::console {

bool is_terminal(Stream stream) { return isatty(stream == Stream::Out ? 1 : 2) == 1; }

bool enable_colors(Stream stream) { return is_terminal(stream); }

namespace detail {
// Unbuffered writes straight to the descriptor: every message is already a whole line, so
// this both flushes standard output at each line end and keeps standard error unbuffered.
void write_native(Stream stream, std::string_view text) {
  int fd = stream == Stream::Out ? 1 : 2;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed stream loses the message; there is nowhere to report it
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace detail

}  // namespace platform::console
