// The PPMd var.I (revision 1) context model, decoding side: Shkarin's PPMII with
// information inheritance, SEE for escapes from contexts with several symbols, adaptive
// binary contexts, and the three ways of carrying on when the memory is full (restart,
// cut-off of old branches, freeze).
//
// The decoder must rebuild exactly the model the encoder had, update for update, so every
// rounding and every order of operations here is part of the format. The records live in
// the Heap as the encoder lays them out (12-byte contexts, 6-byte symbol states) because
// some updates read one record's bytes through another's view of the same unit.
#ifndef VELMORA_ZIP_PPMD_MODEL_H_
#define VELMORA_ZIP_PPMD_MODEL_H_

#include <array>
#include <cstdint>

#include "zip/ppmd_alloc.h"
#include "zip/ppmd_range.h"

namespace zip::ppmd {

inline constexpr unsigned kMinOrder = 2;
inline constexpr unsigned kMaxOrder = 16;
// Beyond this many suffix steps a walk has left the model's shape (at most order 16 + 1).
inline constexpr unsigned kMaxWalk = 2 * kMaxOrder + 8;

enum class Restore : unsigned { kRestart = 0, kCutOff = 1, kFreeze = 2 };

class Model {
 public:
  static constexpr int kEndMark = -1;  // the encoder's end-of-data symbol
  static constexpr int kDataError = -2;
  static constexpr int kTruncated = -3;  // decode() only: the input ran out mid-symbol

  Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  /// Reserves the model memory; false when it can't be had.
  bool allocate(uint32_t memory_size) { return heap_.allocate(memory_size); }
  /// Starts a fresh model (after allocate()).
  void init(unsigned max_order, Restore restore);

  /// The next byte (0..255), kEndMark or kDataError. After kDataError, or when fault()
  /// turns true, the model is unusable.
  int decode_symbol(RangeDecoder& rc);
  /// Decodes up to `n` bytes into `out` while at least `min_input` bytes of input are left
  /// before each symbol, and returns how many it wrote. `*status` is 0 when it stopped for
  /// `n` or for the input, else why it stopped early: kEndMark, kDataError (also when
  /// fault() turned true) or kTruncated (the range decoder read past its input).
  size_t decode(RangeDecoder& rc, uint8_t* out, size_t n, size_t min_input, int* status);
  /// The model's own bookkeeping broke (never happens for any input if the model is right).
  bool fault() const { return heap_.fault(); }

 private:
  struct See {  // adaptive escape estimate
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
  };

  // The records through a view held in a local (see Heap::View): what the hot paths use.
  struct Records : Heap::View {
    uint8_t num_stats(uint32_t c) const { return at(c)[0]; }
    uint8_t flags(uint32_t c) const { return at(c)[1]; }
    uint16_t summ_freq(uint32_t c) const { return load16(at(c) + 2); }
    uint32_t stats(uint32_t c) const { return load32(at(c) + 4); }
    uint32_t suffix(uint32_t c) const { return load32(at(c) + 8); }
    void set_num_stats(uint32_t c, unsigned v) const { at(c)[0] = static_cast<uint8_t>(v); }
    void set_flags(uint32_t c, unsigned v) const { at(c)[1] = static_cast<uint8_t>(v); }
    void set_summ_freq(uint32_t c, unsigned v) const {
      store16(at(c) + 2, static_cast<uint16_t>(v));
    }
    void set_stats(uint32_t c, uint32_t v) const { store32(at(c) + 4, v); }
    void set_suffix(uint32_t c, uint32_t v) const { store32(at(c) + 8, v); }
    uint8_t symbol(uint32_t s) const { return at(s)[0]; }
    uint8_t freq(uint32_t s) const { return at(s)[1]; }
    uint32_t successor(uint32_t s) const { return load32(at(s) + 2); }
    void set_symbol(uint32_t s, unsigned v) const { at(s)[0] = static_cast<uint8_t>(v); }
    void set_freq(uint32_t s, unsigned v) const { at(s)[1] = static_cast<uint8_t>(v); }
    void set_successor(uint32_t s, uint32_t v) const { store32(at(s) + 2, v); }
    void copy_state(uint32_t dst, uint32_t src) const;
    void swap_states(uint32_t a, uint32_t b) const;
  };
  Records records() { return {heap_.view()}; }

  // Context record: num_stats (symbols - 1), flags, summ_freq, stats, suffix. A context
  // with one symbol keeps that symbol's state in place of summ_freq and stats.
  uint8_t num_stats(uint32_t c) { return heap_.at(c)[0]; }
  uint8_t flags(uint32_t c) { return heap_.at(c)[1]; }
  uint16_t summ_freq(uint32_t c) { return load16(heap_.at(c) + 2); }
  uint32_t stats(uint32_t c) { return load32(heap_.at(c) + 4); }
  uint32_t suffix(uint32_t c) { return load32(heap_.at(c) + 8); }
  static uint32_t one_state(uint32_t c) { return c + 2; }
  void set_num_stats(uint32_t c, unsigned v) { heap_.at(c)[0] = static_cast<uint8_t>(v); }
  void set_flags(uint32_t c, unsigned v) { heap_.at(c)[1] = static_cast<uint8_t>(v); }
  void set_summ_freq(uint32_t c, unsigned v) { store16(heap_.at(c) + 2, static_cast<uint16_t>(v)); }
  void set_stats(uint32_t c, uint32_t v) { store32(heap_.at(c) + 4, v); }
  void set_suffix(uint32_t c, uint32_t v) { store32(heap_.at(c) + 8, v); }

  // State record: symbol, freq, successor (a context, or a text position for a context
  // not built yet).
  uint8_t symbol(uint32_t s) { return heap_.at(s)[0]; }
  uint8_t freq(uint32_t s) { return heap_.at(s)[1]; }
  uint32_t successor(uint32_t s) { return load32(heap_.at(s) + 2); }
  void set_symbol(uint32_t s, unsigned v) { heap_.at(s)[0] = static_cast<uint8_t>(v); }
  void set_freq(uint32_t s, unsigned v) { heap_.at(s)[1] = static_cast<uint8_t>(v); }
  void set_successor(uint32_t s, uint32_t v) { store32(heap_.at(s) + 2, v); }
  void copy_state(uint32_t dst, uint32_t src);
  void swap_states(uint32_t a, uint32_t b);
  /// The state of `sym` in the multi-symbol context `c`, searching from `from`.
  uint32_t find_state(uint32_t c, uint32_t from, unsigned sym);
  uint32_t find_state(const Records& r, const uint8_t* cp, uint32_t from, unsigned sym);

  See* make_esc_freq(const Records& r, const uint8_t* cp, unsigned num_masked,
                     uint32_t* esc_freq);

  static constexpr int kEscape = -4;  // decode_full_table(): the table escaped too
  int take_escaped_symbol(uint8_t* cp, uint8_t* sp, uint32_t s);
  int decode_full_table(const Records& r, RangeDecoder& rc, uint8_t* cp, uint8_t* table,
                        uint32_t escaped);
  [[gnu::noinline]] unsigned find_in_full_table(const uint8_t* table, unsigned sym);

  void restart();
  int decode_one(const Records& r, RangeDecoder& rc);
  int decode_escapes(RangeDecoder& rc);
  void next_context(const Records& r);
  void update_model();
  void rescale();
  uint32_t create_successors(bool skip, uint32_t s1, uint32_t c);
  uint32_t reduce_order(uint32_t s1, uint32_t c);
  void restore_model(uint32_t c1, uint32_t f_successor);
  void refresh(uint32_t ctx, unsigned old_nu, unsigned scale);
  uint32_t cut_off(uint32_t ctx, unsigned order);
  uint32_t remove_bin_contexts(uint32_t ctx, unsigned order);
  /// Counts a step of a walk along suffixes: false (and a fault) past kMaxWalk steps,
  /// which a sound model never takes, and also once the model has faulted.
  bool walk_guard(unsigned& steps);
  /// The same bound without looking at the fault flags, for the walks of every symbol:
  /// the bound alone ends the walk, every access in it is checked anyway, and decode()
  /// stops on a fault after the symbol.
  bool step_guard(unsigned& steps) {
    if (++steps > kMaxWalk) [[unlikely]] {
      heap_.mark_fault();
      return false;
    }
    return true;
  }

  Heap heap_;  // also holds the model's own fault flag: one flag to test per symbol
  uint32_t min_context_ = 0;
  uint32_t max_context_ = 0;
  uint32_t found_state_ = 0;
  unsigned order_fall_ = 0;
  unsigned init_esc_ = 0;
  unsigned prev_success_ = 0;
  unsigned max_order_ = 0;
  unsigned restore_method_ = 0;  // a Restore, raised past kFreeze once the model froze
  int32_t run_length_ = 0;
  int32_t init_rl_ = 0;

  std::array<uint8_t, 256> ns2bs_index_{};
  std::array<uint8_t, 260> ns2index_{};
  See dummy_see_{};
  std::array<std::array<See, 32>, 24> see_{};
  std::array<std::array<uint16_t, 64>, 25> bin_summ_{};
  std::array<uint8_t, 256> bin_row_{};  // bin_summ_'s row by a binary context's frequency - 1
  // 0xFF for a symbol still possible after the escapes so far, 0 for one ruled out.
  std::array<uint8_t, 256> char_mask_{};
  std::array<uint32_t, 256> running_sum_{};  // see decode_symbol()
  // Where each symbol stood in the last full table looked at (a hint, always checked).
  std::array<uint8_t, 256> full_table_pos_{};
};

}  // namespace zip::ppmd

#endif  // VELMORA_ZIP_PPMD_MODEL_H_
