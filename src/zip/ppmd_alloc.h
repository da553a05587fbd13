// The memory of a PPMd var.I model: one block, split into a text area (the recent history
// that young contexts point back into) growing up from the bottom, and 12-byte units for
// contexts and symbol tables. Units are handed out from both ends of the free gap and
// recycled through free lists of 38 block sizes (1..128 units).
//
// Where a block comes from decides when the memory runs out, and that moment (model
// restart or cut-off) must fall on the same symbol as in the encoder. So the allocator
// follows the encoder's policy exactly: same block sizes, same list order, same gluing of
// free blocks. Everything is addressed by 32-bit offsets into the block; every access goes
// through at(), which never leaves the block, so a faulty model cannot touch other memory.
#ifndef VELMORA_ZIP_PPMD_ALLOC_H_
#define VELMORA_ZIP_PPMD_ALLOC_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstddef>

namespace zip::ppmd {

static_assert(std::endian::native == std::endian::little,
              "the model's records are read and written as little-endian bytes");

inline constexpr uint32_t kUnitSize = 12;
inline constexpr unsigned kNumIndexes = 38;
inline constexpr unsigned kMaxUnits = 128;
// Room for the order-0 context and its table of 256 symbols, with some to spare.
inline constexpr uint32_t kMinSize = 4096;

inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
inline void store32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

class Heap {
 public:
  Heap();
  ~Heap() { release(); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  /// Reserves `size` bytes of model memory (plus a few bytes of margin); false if the
  /// system has no such block to give or the size is outside kMinSize..2 GiB.
  bool allocate(uint32_t size);
  uint32_t size() const { return size_; }

  /// The address of the bytes at `off`; at least 12 bytes from there are inside the block.
  /// An offset past the end marks the heap as faulty and yields a harmless address.
  uint8_t* at(uint32_t off) {
    if (off > limit_) [[unlikely]] {
      fault_ = true;
      off = 0;
    }
    return mem_.get() + off;
  }
  /// The address of `len` bytes at `off` (a whole symbol table, at most 1536 bytes, which
  /// any block allocate() accepts holds), checked once.
  uint8_t* at(uint32_t off, uint32_t len) {
    if (off > limit_ || len > limit_ - off) [[unlikely]] {
      fault_ = true;
      off = 0;
    }
    return mem_.get() + off;
  }
  bool fault() const { return fault_; }
  /// The model's bookkeeping broke: the same flag as a bad offset's.
  void mark_fault() { fault_ = true; }
  void clear_fault() { fault_ = false; }

  /// The same checked access as at(), from a copy of the block's address and limit. Hot
  /// code keeps one in a local: members are read again after every byte the model stores
  /// (a byte store may alias anything), a local whose address is never taken is not.
  struct View {
    uint8_t* base;
    uint32_t limit;
    Heap* heap;
    uint8_t* at(uint32_t off) const {
      if (off > limit) [[unlikely]]
        return heap->fault_address();
      return base + off;
    }
    uint8_t* at(uint32_t off, uint32_t len) const {
      if (off > limit || len > limit - off) [[unlikely]]
        return heap->fault_address();
      return base + off;
    }
  };
  View view() { return {mem_.get(), limit_, this}; }

  /// Empties the whole block: no text, no units in use (the model restarts).
  void reset();

  unsigned index_to_units(unsigned indx) const {
    return indx2units_[indx < kNumIndexes ? indx : 0];
  }
  /// The smallest size class holding `nu` units (1..128).
  unsigned units_to_index(unsigned nu) {
    if (nu - 1 >= kMaxUnits) [[unlikely]] {
      fault_ = true;
      return 0;
    }
    return units2indx_[nu - 1];
  }

  /// A block of the size class `indx`, or 0 when the memory is exhausted.
  uint32_t alloc_units(unsigned indx);
  /// One unit for a context, preferring the top of the free gap.
  uint32_t alloc_context() {
    if (hi_unit != lo_unit) {
      hi_unit -= kUnitSize;
      return hi_unit;
    }
    return alloc_context_rare();
  }
  void free_units(uint32_t ptr, unsigned nu) { insert_node(ptr, units_to_index(nu)); }
  /// Frees one unit; the one at the bottom of the units area goes back to the text area.
  void special_free_unit(uint32_t ptr);
  void insert_node(uint32_t node, unsigned indx);
  /// Moves a table of `old_nu` units into a block of `new_nu` units (fewer).
  uint32_t shrink_units(uint32_t old_ptr, unsigned old_nu, unsigned new_nu);
  /// Moves a table near the bottom of the units area to a free block higher up, so the
  /// text area can grow after a cut-off.
  uint32_t move_units_up(uint32_t old_ptr, unsigned nu);
  void copy_units(uint32_t dst, uint32_t src, unsigned nu);
  /// Gives free blocks at the bottom of the units area back to the text area.
  void expand_text_area();
  uint32_t used_memory() const;

  // The layout, as offsets into the block: text area [kTextStart, text), units in use or
  // free in [units_start, lo_unit) and [hi_unit, end), free gap [lo_unit, hi_unit).
  static constexpr uint32_t kTextStart = 4;  // offset 0 stays the null reference
  uint32_t text = 0;
  uint32_t units_start = 0;
  uint32_t lo_unit = 0;
  uint32_t hi_unit = 0;
  uint32_t glue_count = 0;
  std::array<uint32_t, kNumIndexes> stamps{};  // blocks on each free list

 private:
  uint32_t remove_node(unsigned indx);
  void split_block(uint32_t ptr, unsigned old_indx, unsigned new_indx);
  uint32_t alloc_units_rare(unsigned indx);
  uint32_t alloc_context_rare();
  void glue_free_blocks();
  uint32_t node_nu(uint32_t node) { return load32(at(node) + 8); }
  /// Marks the heap faulty; the harmless address at() yields for a bad offset.
  [[gnu::cold, gnu::noinline]] uint8_t* fault_address() {
    fault_ = true;
    return mem_.get();
  }

  struct Block {
    uint8_t* mem = nullptr;
    size_t bytes = 0;
    uint8_t* get() const { return mem; }
  };
  void release();
  Block mem_;
  uint32_t size_ = 0;
  uint32_t limit_ = 0;  // the highest offset at() accepts
  bool fault_ = false;
  std::array<uint32_t, kNumIndexes> free_list_{};
  std::array<uint8_t, kNumIndexes> indx2units_{};
  std::array<uint8_t, kMaxUnits> units2indx_{};
};

}  // namespace zip::ppmd

#endif  // VELMORA_ZIP_PPMD_ALLOC_H_
