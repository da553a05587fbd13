#include "zip/ppmd_alloc.h"

#include <cstdlib>

#include "platform/memory.h"

namespace zip::ppmd {

namespace {

// A free block starts with this stamp, its next block on the same list and its size in
// units. No unit in use starts with four 0xFF bytes (a context's flags byte and a symbol's
// frequency never reach 0xFF), which is what lets gluing find free neighbours.
constexpr uint32_t kEmptyNode = 0xFFFFFFFF;
constexpr uint32_t kSlack = 16;  // so a 12-byte record at limit_ still fits

// One block kept back when a model ends: a package's entries mostly ask for the same
// model size, and a block taken again has its pages in place already, where a fresh one
// has the system clear each page on its first touch (2 MiB at a time with large pages).
// The block it keeps is one a model just had, so the peak memory stays that of one model.
struct SpareBlock {
  uint8_t* mem = nullptr;
  size_t bytes = 0;
  ~SpareBlock() { platform::free_large_block(mem, bytes); }
};
thread_local SpareBlock spare_block;

}  // namespace

Heap::Heap() {
  // Size classes: 1,2,3,4 units, then steps of 2 up to 12, of 3 up to 24, of 4 up to 128.
  unsigned k = 0;
  for (unsigned i = 0; i < kNumIndexes; ++i) {
    unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
    for (; step != 0; --step) units2indx_[k++] = static_cast<uint8_t>(i);
    indx2units_[i] = static_cast<uint8_t>(k);
  }
}

bool Heap::allocate(uint32_t size) {
  if (size < kMinSize || size > (uint32_t{1} << 31)) return false;
  // Not cleared: the model writes every record before it reads it (the encoder, whose
  // model this one mirrors, starts from uncleared memory too), and a damaged stream reads
  // at most stale bytes inside the block. Clearing would cost a pass over the whole block
  // for every entry, also a tiny one, where an uncleared block costs memory only as the
  // model reaches it.
  release();
  const size_t bytes = size_t{kTextStart} + size + kSlack;
  if (spare_block.mem != nullptr && spare_block.bytes == bytes) {
    mem_ = {spare_block.mem, bytes};
    spare_block.mem = nullptr;
  } else {
    platform::free_large_block(spare_block.mem, spare_block.bytes);
    spare_block.mem = nullptr;
    mem_ = {static_cast<uint8_t*>(platform::allocate_large_block(bytes)), bytes};
    if (mem_.mem == nullptr) return false;
  }
  // The null reference and the margin past the end do read as zeros.
  std::memset(mem_.get(), 0, kTextStart);
  std::memset(mem_.get() + kTextStart + size, 0, kSlack);
  size_ = size;
  limit_ = kTextStart + size;
  return true;
}

void Heap::release() {
  if (mem_.mem == nullptr) return;
  platform::free_large_block(spare_block.mem, spare_block.bytes);
  spare_block.mem = mem_.mem;
  spare_block.bytes = mem_.bytes;
  mem_ = {};
  size_ = 0;
  limit_ = 0;
}

void Heap::reset() {
  free_list_.fill(0);
  stamps.fill(0);
  text = kTextStart;
  hi_unit = text + size_;
  // Seven eighths of the memory (in whole units) for the units, the rest for the text.
  lo_unit = units_start = hi_unit - size_ / 8 / kUnitSize * 7 * kUnitSize;
  glue_count = 0;
}

void Heap::insert_node(uint32_t node, unsigned indx) {
  if (indx >= kNumIndexes) [[unlikely]] {
    fault_ = true;
    return;
  }
  uint8_t* p = at(node);
  store32(p, kEmptyNode);
  store32(p + 4, free_list_[indx]);
  store32(p + 8, indx2units_[indx]);
  free_list_[indx] = node;
  ++stamps[indx];
}

uint32_t Heap::remove_node(unsigned indx) {
  uint32_t node = free_list_[indx];
  free_list_[indx] = load32(at(node) + 4);
  --stamps[indx];
  return node;
}

void Heap::split_block(uint32_t ptr, unsigned old_indx, unsigned new_indx) {
  unsigned nu = index_to_units(old_indx) - index_to_units(new_indx);
  ptr += index_to_units(new_indx) * kUnitSize;
  unsigned i = units_to_index(nu);
  if (index_to_units(i) != nu) {
    // No class of exactly nu units: the next smaller class plus a small remainder.
    unsigned k = index_to_units(--i);
    insert_node(ptr + k * kUnitSize, nu - k - 1);
  }
  insert_node(ptr, i);
}

void Heap::glue_free_blocks() {
  glue_count = 1 << 13;
  stamps.fill(0);
  // The gap is not on any list; a zero stamp at its start stops a merge running into it.
  // Merging never runs off the top: the order-0 context lives in the topmost unit forever.
  if (lo_unit != hi_unit) store32(at(lo_unit), 0);

  // Chain every free block into one list (through the `next` fields), merging each with
  // the free blocks right after it. A block swallowed by an earlier one keeps its place
  // on the chain with a size of 0 and is skipped below.
  const uint64_t max_steps = uint64_t{size_} / kUnitSize + kNumIndexes + 1;
  uint64_t steps = 0;
  uint32_t head = 0;
  uint32_t prev_field = 0;  // offset of the `next` field to link into; 0: `head`
  auto link = [&](uint32_t value) {
    if (prev_field == 0)
      head = value;
    else
      store32(at(prev_field), value);
  };
  for (unsigned i = 0; i < kNumIndexes; ++i) {
    uint32_t next = free_list_[i];
    free_list_[i] = 0;
    while (next != 0) {
      if (++steps > max_steps || fault_) [[unlikely]] {
        fault_ = true;
        return;
      }
      uint32_t node = next;
      uint32_t nu = node_nu(node);
      if (nu != 0) {
        link(node);
        prev_field = node + 4;
        for (;;) {
          if (nu > (limit_ - node) / kUnitSize) [[unlikely]] {
            fault_ = true;
            return;
          }
          uint32_t node2 = node + nu * kUnitSize;
          if (load32(at(node2)) != kEmptyNode) break;
          uint32_t nu2 = node_nu(node2);
          if (nu2 == 0) [[unlikely]] {
            fault_ = true;
            return;
          }
          nu += nu2;
          store32(at(node2) + 8, 0);
          store32(at(node) + 8, nu);
        }
      }
      next = load32(at(node) + 4);
    }
  }
  link(0);

  // Deal the merged blocks out to the lists again, in chain order.
  steps = 0;
  while (head != 0) {
    if (++steps > max_steps || fault_) [[unlikely]] {
      fault_ = true;
      return;
    }
    uint32_t node = head;
    head = load32(at(node) + 4);
    uint32_t nu = node_nu(node);
    if (nu == 0) continue;
    for (; nu > kMaxUnits; nu -= kMaxUnits, node += kMaxUnits * kUnitSize)
      insert_node(node, kNumIndexes - 1);
    unsigned i = units_to_index(nu);
    if (index_to_units(i) != nu) {
      unsigned k = index_to_units(--i);
      insert_node(node + k * kUnitSize, nu - k - 1);
    }
    insert_node(node, i);
  }
}

uint32_t Heap::alloc_units_rare(unsigned indx) {
  if (glue_count == 0) {
    glue_free_blocks();
    if (free_list_[indx] != 0) return remove_node(indx);
  }
  unsigned i = indx;
  do {
    if (++i == kNumIndexes) {
      // No larger free block either: take the units from the top of the text area.
      uint32_t num_bytes = index_to_units(indx) * kUnitSize;
      --glue_count;
      if (units_start - text > num_bytes) {
        units_start -= num_bytes;
        return units_start;
      }
      return 0;
    }
  } while (free_list_[i] == 0);
  uint32_t block = remove_node(i);
  split_block(block, i, indx);
  return block;
}

uint32_t Heap::alloc_units(unsigned indx) {
  if (indx >= kNumIndexes) [[unlikely]] {
    fault_ = true;
    return 0;
  }
  if (free_list_[indx] != 0) return remove_node(indx);
  uint32_t num_bytes = index_to_units(indx) * kUnitSize;
  if (num_bytes <= hi_unit - lo_unit) {
    uint32_t block = lo_unit;
    lo_unit += num_bytes;
    return block;
  }
  return alloc_units_rare(indx);
}

uint32_t Heap::alloc_context_rare() {
  if (free_list_[0] != 0) return remove_node(0);
  return alloc_units_rare(0);
}

void Heap::special_free_unit(uint32_t ptr) {
  if (ptr != units_start)
    insert_node(ptr, 0);
  else
    units_start += kUnitSize;
}

uint32_t Heap::shrink_units(uint32_t old_ptr, unsigned old_nu, unsigned new_nu) {
  unsigned i0 = units_to_index(old_nu);
  unsigned i1 = units_to_index(new_nu);
  if (i0 == i1) return old_ptr;
  if (free_list_[i1] != 0) {
    uint32_t ptr = remove_node(i1);
    copy_units(ptr, old_ptr, new_nu);
    insert_node(old_ptr, i0);
    return ptr;
  }
  split_block(old_ptr, i0, i1);
  return old_ptr;
}

uint32_t Heap::move_units_up(uint32_t old_ptr, unsigned nu) {
  unsigned indx = units_to_index(nu);
  // Only tables low in the units area are worth moving, and only to a higher free block.
  if (old_ptr > units_start + 16 * 1024 || old_ptr > free_list_[indx]) return old_ptr;
  uint32_t ptr = remove_node(indx);
  copy_units(ptr, old_ptr, nu);
  if (old_ptr != units_start)
    insert_node(old_ptr, indx);
  else
    units_start += index_to_units(indx) * kUnitSize;
  return ptr;
}

void Heap::copy_units(uint32_t dst, uint32_t src, unsigned nu) {
  uint32_t len = nu * kUnitSize;
  if (nu > kMaxUnits || dst > limit_ || src > limit_ || len > limit_ - dst || len > limit_ - src)
      [[unlikely]] {
    fault_ = true;
    return;
  }
  std::memmove(mem_.get() + dst, mem_.get() + src, len);
}

void Heap::expand_text_area() {
  std::array<uint32_t, kNumIndexes> count{};
  if (lo_unit != hi_unit) store32(at(lo_unit), 0);

  // Free blocks at the bottom of the units area join the text area; a zero stamp marks
  // them for removal from their lists.
  const uint64_t max_steps = uint64_t{size_} / kUnitSize + 1;
  uint64_t steps = 0;
  uint32_t node = units_start;
  while (load32(at(node)) == kEmptyNode) {
    uint32_t nu = node_nu(node);
    if (++steps > max_steps || nu == 0 || nu > kMaxUnits || fault_) [[unlikely]] {
      fault_ = true;
      return;
    }
    store32(at(node), 0);
    ++count[units_to_index(nu)];
    node += nu * kUnitSize;
  }
  units_start = node;

  for (unsigned i = 0; i < kNumIndexes; ++i) {
    uint32_t field = 0;  // offset of the `next` field holding the current block; 0: the list head
    auto get = [&]() { return field == 0 ? free_list_[i] : load32(at(field)); };
    auto set = [&](uint32_t v) {
      if (field == 0)
        free_list_[i] = v;
      else
        store32(at(field), v);
    };
    steps = 0;
    while (count[i] != 0) {
      uint32_t cur = get();
      if (cur == 0 || ++steps > max_steps || fault_) [[unlikely]] {
        fault_ = true;
        return;
      }
      while (load32(at(cur)) == 0) {
        set(load32(at(cur) + 4));
        cur = get();
        --stamps[i];
        if (--count[i] == 0) break;
        if (cur == 0) [[unlikely]] {
          fault_ = true;
          return;
        }
      }
      field = cur + 4;
    }
  }
}

uint32_t Heap::used_memory() const {
  uint32_t units = 0;
  for (unsigned i = 0; i < kNumIndexes; ++i) units += stamps[i] * indx2units_[i];
  return size_ - (hi_unit - lo_unit) - (units_start - text) - units * kUnitSize;
}

}  // namespace zip::ppmd
