// Windows grants large pages only to accounts holding the "lock pages in memory" right,
// which users of this program don't have; the blocks come from the C library.
#include <cstdlib>

#include "platform/memory.h"

namespace platform {

void* allocate_large_block(size_t size) {
  return std::malloc(size);
}

void free_large_block(void* block, size_t) {
  std::free(block);
}

}  // namespace platform
