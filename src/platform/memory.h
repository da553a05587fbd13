// Large working blocks that are read and written all over, such as a compression model
// of many MiB. Where the system can, they are backed by large pages: with 4 KiB pages
// nearly every access to such a block misses the processor's address-translation cache,
// with 2 MiB pages the whole block fits in it.
#ifndef VELMORA_PLATFORM_MEMORY_H_
#define VELMORA_PLATFORM_MEMORY_H_

#include <cstddef>

namespace platform {

/// A block of `size` bytes, not cleared, or nullptr when the system has none to give.
/// Give it back with free_large_block() and the same size.
void* allocate_large_block(size_t size);
void free_large_block(void* block, size_t size);

}  // namespace platform

#endif  // VELMORA_PLATFORM_MEMORY_H_
