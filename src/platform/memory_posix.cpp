// Large blocks from mmap, aligned to the 2 MiB of a large page and marked for transparent
// large pages (Linux's MADV_HUGEPAGE; the kernel may still decline, which costs nothing).
// Builds with AddressSanitizer take them from malloc instead, so that the sanitizer keeps
// watching the bytes around them.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LARGE_BLOCKS_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_LARGE_BLOCKS_FROM_MALLOC 1
#endif
#endif

namespace platform {

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

size_t mapped_size(size_t size) {
  return (size + kLargePage - 1) / kLargePage * kLargePage;
}

}  // namespace

void* allocate_large_block(size_t size) {
#ifdef VELMORA_LARGE_BLOCKS_FROM_MALLOC
  return std::malloc(size);
#else
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  const size_t len = mapped_size(size);
  // Map one large page more than needed, then give back the ends so the block starts on
  // a large-page boundary.
  void* p = mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kLargePage - 1) & ~(uintptr_t{kLargePage} - 1);
  if (aligned != start) munmap(p, aligned - start);
  const size_t tail = start + len + kLargePage - (aligned + len);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
#endif
}

void free_large_block(void* block, size_t size) {
  if (block == nullptr) return;
#ifdef VELMORA_LARGE_BLOCKS_FROM_MALLOC
  (void)size;
  std::free(block);
#else
  munmap(block, mapped_size(size));
#endif
}

}  // namespace platform
