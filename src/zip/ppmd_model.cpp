#include "zip/ppmd_model.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zip::ppmd {

namespace {

constexpr unsigned kMaxFreq = 124;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kIntBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr uint32_t kStateSize = 6;
// Symbol counts (minus one, 1..255) whose escape estimates seed the SEE rows.
constexpr unsigned kSeeInitCounts = 256;

// Starting escape estimates of binary contexts, by the suffix's size and recent success.
constexpr std::array<uint16_t, 8> kInitBinEsc = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                                 0x64A1, 0x5ABC, 0x6632, 0x6051};
// A new symbol's weight in a context that just turned from one symbol into two, by how
// surely that one symbol had been predicted.
constexpr std::array<uint8_t, 16> kExpEscape = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

unsigned get_mean(unsigned prob) {
  return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits;
}
// Symbols of 0x40 and up are "high" (letters and above in text); contexts remember whether
// they hold any, and it selects the adaptive estimates.
unsigned high_flag(unsigned sym) {
  return sym >= 0x40 ? 0x08 : 0;
}

struct StateBytes {
  uint8_t b[kStateSize];
};

void swap_state_bytes(uint8_t* a, uint8_t* b) {
  StateBytes ta, tb;
  std::memcpy(ta.b, a, kStateSize);
  std::memcpy(tb.b, b, kStateSize);
  std::memcpy(a, tb.b, kStateSize);
  std::memcpy(b, ta.b, kStateSize);
}

// The frequencies of a table of 256 states summed in blocks of eight states: `block[b]`
// holds states 8b to 8b + 7. Returns the whole table's sum.
uint32_t sum_blocks_of_eight(const uint8_t* table, uint64_t* block) {
#if defined(__SSE2__)
  // Eight states are three vectors of 16 bytes, and their frequency bytes fall on other
  // lanes in each (1, 7, 13; 3, 9, 15; 5, 11): masked and merged they make one vector,
  // whose bytes one instruction sums, in two halves.
  const __m128i m0 = _mm_setr_epi8(0, -1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 0);
  const __m128i m1 = _mm_setr_epi8(0, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, -1);
  const __m128i m2 = _mm_setr_epi8(0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0);
  const __m128i zero = _mm_setzero_si128();
  const auto halves = [&](const uint8_t* p) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const __m128i a = _mm_and_si128(_mm_loadu_si128(v), m0);
    const __m128i b = _mm_and_si128(_mm_loadu_si128(v + 1), m1);
    const __m128i c = _mm_and_si128(_mm_loadu_si128(v + 2), m2);
    return _mm_sad_epu8(_mm_or_si128(_mm_or_si128(a, b), c), zero);
  };
  __m128i total = zero;
  for (unsigned b = 0; b < 32; b += 2) {
    const __m128i x = halves(table + b * 8 * kStateSize);
    const __m128i y = halves(table + (b + 1) * 8 * kStateSize);
    const __m128i sums = _mm_add_epi64(_mm_unpacklo_epi64(x, y), _mm_unpackhi_epi64(x, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + b), sums);
    total = _mm_add_epi64(total, sums);
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si64(total) +
                               _mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#else
  uint32_t total = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const uint8_t* const f = table + b * 8 * kStateSize + 1;
    const uint32_t sum = (f[0] + f[6]) + (f[12] + f[18]) + (f[24] + f[30]) + (f[36] + f[42]);
    block[b] = sum;
    total += sum;
  }
  return total;
#endif
}

}  // namespace

Model::Model() {
  ns2bs_index_[0] = 0;
  ns2bs_index_[1] = 2;
  std::fill(ns2bs_index_.begin() + 2, ns2bs_index_.begin() + 11, 4);
  std::fill(ns2bs_index_.begin() + 11, ns2bs_index_.end(), 6);
  unsigned i = 0;
  for (; i < 5; ++i) ns2index_[i] = static_cast<uint8_t>(i);
  for (unsigned m = i, k = 1; i < ns2index_.size(); ++i) {
    ns2index_[i] = static_cast<uint8_t>(m);
    if (--k == 0) k = (++m) - 4;
  }
  // Only a damaged stream has a frequency past the last row (196 at most); it shares
  // that row.
  for (unsigned f = 0; f < bin_row_.size(); ++f)
    bin_row_[f] = static_cast<uint8_t>(std::min<unsigned>(ns2index_[f], bin_summ_.size() - 1));
}

void Model::init(unsigned max_order, Restore restore) {
  max_order_ = max_order;
  restore_method_ = static_cast<unsigned>(restore);
  heap_.clear_fault();
  init_esc_ = 0;
  restart();
  dummy_see_ = {0, kPeriodBits, 64};
}

void Model::Records::copy_state(uint32_t dst, uint32_t src) const {
  StateBytes tmp;
  std::memcpy(tmp.b, at(src), kStateSize);
  std::memcpy(at(dst), tmp.b, kStateSize);
}

void Model::Records::swap_states(uint32_t a, uint32_t b) const {
  StateBytes ta, tb;
  std::memcpy(ta.b, at(a), kStateSize);
  std::memcpy(tb.b, at(b), kStateSize);
  std::memcpy(at(a), tb.b, kStateSize);
  std::memcpy(at(b), ta.b, kStateSize);
}

void Model::copy_state(uint32_t dst, uint32_t src) {
  records().copy_state(dst, src);
}

void Model::swap_states(uint32_t a, uint32_t b) {
  records().swap_states(a, b);
}

[[gnu::always_inline]] inline uint32_t Model::find_state(const Records& r, const uint8_t* cp,
                                                         uint32_t from, unsigned sym) {
  const uint32_t first = load32(cp + 4);
  const uint32_t end = first + (cp[0] + 1u) * kStateSize;
  if (from >= first && from < end) [[likely]] {
    const uint8_t* const begin = r.at(from, end - from);
    if (cp[0] == 255) {
      // A full table holds each symbol once: where it stood last time is worth a look
      // before a walk of up to 256 states.
      const uint32_t s = first + full_table_pos_[sym] * kStateSize;
      if (s >= from && begin[s - from] == sym) return s;
    }
    const uint8_t* const stop = begin + (end - from);
    const uint8_t* p = begin;
    for (; stop - p >= 2 * static_cast<ptrdiff_t>(kStateSize); p += 2 * kStateSize) {
      if (p[0] == sym) return from + static_cast<uint32_t>(p - begin);
      if (p[kStateSize] == sym) return from + static_cast<uint32_t>(p - begin) + kStateSize;
    }
    if (p < stop && *p == sym) return from + static_cast<uint32_t>(p - begin);
  }
  heap_.mark_fault();  // every context on a suffix walk holds the symbol
  return first;
}

uint32_t Model::find_state(uint32_t c, uint32_t from, unsigned sym) {
  const Records r = records();
  return find_state(r, r.at(c), from, sym);
}

bool Model::walk_guard(unsigned& steps) {
  return step_guard(steps) && !fault();
}

void Model::restart() {
  heap_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<int32_t>(std::min(max_order_, 12u)) - 1;
  prev_success_ = 0;

  // The order-0 context takes the topmost unit and keeps it for good; its table of all 256
  // symbols (128 units) the bottom of the units area.
  heap_.hi_unit -= kUnitSize;
  uint32_t root = heap_.hi_unit;
  min_context_ = max_context_ = root;
  set_suffix(root, 0);
  set_num_stats(root, 255);
  set_flags(root, 0);
  set_summ_freq(root, 256 + 1);
  uint32_t table = heap_.lo_unit;
  heap_.lo_unit += 256 / 2 * kUnitSize;
  found_state_ = table;
  set_stats(root, table);
  for (unsigned i = 0; i < 256; ++i) {
    uint32_t s = table + i * kStateSize;
    set_symbol(s, i);
    set_freq(s, 1);
    set_successor(s, 0);
  }

  // Both tables are indexed by a quantised count; each row starts from the estimate for
  // the largest count that falls into it.
  for (unsigned i = 0; i < ns2index_.size(); ++i) {
    unsigned row = ns2index_[i];
    if (row >= bin_summ_.size()) break;
    for (unsigned k = 0; k < 8; ++k) {
      auto val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) bin_summ_[row][k + m] = val;
    }
  }
  for (unsigned ns = 1; ns < kSeeInitCounts; ++ns) {
    unsigned row = ns2index_[ns + 2] - 3u;
    for (See& see : see_[row]) {
      see.shift = kPeriodBits - 4;
      see.summ = static_cast<uint16_t>((2 * ns + 5) << see.shift);
      see.count = 7;
    }
  }
}

// `cp` is the record of the context the escape estimate is for (min_context_).
[[gnu::always_inline]] inline Model::See* Model::make_esc_freq(const Records& r,
                                                               const uint8_t* cp,
                                                               unsigned num_masked,
                                                               uint32_t* esc_freq) {
  const unsigned ns = cp[0];
  if (ns == 255) {
    *esc_freq = 1;
    return &dummy_see_;
  }
  const unsigned row = ns2index_[ns + 2] - 3u;
  const unsigned col = (load16(cp + 2) > 11 * (ns + 1)) +
                       2 * (2 * ns < r.at(load32(cp + 8))[0] + num_masked) + cp[1];
  See* see = &see_[std::min(row, 23u)][col & 31];
  const unsigned v = see->summ >> see->shift;
  see->summ = static_cast<uint16_t>(see->summ - v);
  *esc_freq = v + (v == 0);
  return see;
}

// Straight on to the successor when it is a context already and the model is at its
// longest order; otherwise the model grows first.
[[gnu::always_inline]] inline void Model::next_context(const Records& r) {
  const uint32_t c = r.successor(found_state_);
  if (order_fall_ == 0 && c >= heap_.units_start) {
    min_context_ = max_context_ = c;
  } else {
    update_model();
    min_context_ = max_context_;
  }
}

int Model::decode_symbol(RangeDecoder& rc) {
  return decode_one(records(), rc);
}

size_t Model::decode(RangeDecoder& rc, uint8_t* out, size_t n, size_t min_input, int* status) {
  // The coder works on a copy in locals for the same reason the records do (Heap::View).
  RangeDecoder coder = rc;
  // The block stays where it is while the model decodes: one view for all the symbols.
  const Records r = records();
  size_t produced = 0;
  *status = 0;
  for (; produced < n; ++produced) {
    if (coder.remaining() < min_input) break;
    const int sym = decode_one(r, coder);
    if (coder.overrun()) {
      *status = kTruncated;
      break;
    }
    if (sym < 0 || fault() || coder.fault()) {
      *status = sym == kEndMark ? kEndMark : kDataError;
      break;
    }
    out[produced] = static_cast<uint8_t>(sym);
  }
  rc = coder;
  return produced;
}

// The paths most symbols take (the first symbol of a context, another one without an
// escape, the binary context's symbol) are written out here, each record's address
// checked once: at() vouches for 12 bytes from a checked offset, a whole context record,
// and a table is checked whole. Escapes go to decode_escapes().
[[gnu::always_inline]] inline int Model::decode_one(const Records& r, RangeDecoder& rc) {
  const uint32_t mc = min_context_;
  uint8_t* const cp = r.at(mc);
  const unsigned ns = cp[0];
  if (ns != 0) {
    const uint32_t first = load32(cp + 4);
    uint8_t* const table = r.at(first, (ns + 1) * kStateSize);
    const uint32_t total = load16(cp + 2);
    const uint32_t count = rc.threshold(total);
    uint32_t hi = table[1];
    if (count < hi) {
      rc.decode(0, hi);
      found_state_ = first;
      const int sym = table[0];
      prev_success_ = 2u * hi >= total;
      run_length_ += static_cast<int32_t>(prev_success_);
      store16(cp + 2, static_cast<uint16_t>(load16(cp + 2) + 4));
      table[1] = static_cast<uint8_t>(table[1] + 4);
      if (table[1] > kMaxFreq) rescale();
      next_context(r);
      return sym;
    }
    prev_success_ = 0;
    for (unsigned i = 1; i <= ns; ++i) {
      uint8_t* const sp = table + i * kStateSize;
      const uint32_t f = sp[1];
      hi += f;
      if (hi > count) {
        rc.decode(hi - f, f);
        const int sym = sp[0];
        uint32_t s = first + i * kStateSize;
        sp[1] = static_cast<uint8_t>(sp[1] + 4);
        store16(cp + 2, static_cast<uint16_t>(load16(cp + 2) + 4));
        found_state_ = s;
        uint8_t* const prev = sp - kStateSize;  // i >= 1: still in the table
        if (sp[1] > prev[1]) {
          if (ns == 255) {  // the full table's remembered places follow the swap
            full_table_pos_[prev[0]] = static_cast<uint8_t>(i);
            full_table_pos_[sym] = static_cast<uint8_t>(i - 1);
          }
          swap_state_bytes(sp, prev);
          found_state_ = s - kStateSize;
          if (prev[1] > kMaxFreq) rescale();
        }
        next_context(r);
        return sym;
      }
    }
    if (count >= total) return kDataError;
    rc.decode(hi, total - hi);
    char_mask_.fill(0xFF);
    for (unsigned i = 0; i <= ns; ++i) char_mask_[table[i * kStateSize]] = 0;
  } else {
    const uint8_t* const suffix_record = r.at(load32(cp + 8));
    const unsigned row = bin_row_[(cp[3] - 1u) & 0xFF];
    const unsigned col = ns2bs_index_[suffix_record[0]] + prev_success_ + cp[1] +
                         ((run_length_ >> 26) & 0x20);
    uint16_t& prob = bin_summ_[row][col & 63];
    const unsigned p = prob;
    if (rc.bit_is_zero(p)) {
      rc.decode(0, p);
      prob = static_cast<uint16_t>(p + (1u << kIntBits) - get_mean(p));
      found_state_ = one_state(mc);
      const int sym = cp[2];
      cp[3] = static_cast<uint8_t>(cp[3] + (cp[3] < 196));
      prev_success_ = 1;
      ++run_length_;
      next_context(r);
      return sym;
    }
    rc.decode(p, kBinScale - p);
    prob = static_cast<uint16_t>(p - get_mean(p));
    init_esc_ = kExpEscape[prob >> 10];
    char_mask_.fill(0xFF);
    char_mask_[cp[2]] = 0;
    prev_success_ = 0;
  }
  // A copy again, so the caller's coder stays out of reach of the byte stores.
  RangeDecoder coder = rc;
  const int sym = decode_escapes(coder);
  rc = coder;
  return sym;
}

// Escapes: each step goes to a shorter context and excludes the symbols already ruled
// out, until one is found or the order-0 context itself escapes (the end mark).
[[gnu::noinline]] int Model::decode_escapes(RangeDecoder& rc) {
  const Records r = records();
  for (unsigned levels = 0;; ++levels) {
    if (levels > kMaxWalk || fault() || rc.fault()) [[unlikely]] {
      heap_.mark_fault();
      return kDataError;
    }
    const uint32_t escaped = min_context_;  // its symbols are the ones ruled out so far
    unsigned num_masked = r.num_stats(escaped);
    unsigned steps = 0;
    do {
      ++order_fall_;
      uint32_t next = r.suffix(min_context_);
      if (next == 0) return kEndMark;
      min_context_ = next;
      if (!step_guard(steps)) return kDataError;
    } while (r.num_stats(min_context_) == num_masked);

    const uint32_t mc = min_context_;
    uint8_t* const cp = r.at(mc);
    const unsigned ns = cp[0];
    if (ns < num_masked) [[unlikely]] {  // a suffix never holds fewer symbols
      heap_.mark_fault();
      return kDataError;
    }
    const uint32_t first = load32(cp + 4);
    uint8_t* const table = r.at(first, (ns + 1) * kStateSize);
    const uint8_t* const table_end = table + (ns + 1) * kStateSize;
    if (ns == 255) {
      // A table of all 256 symbols (the order-0 context, where the escapes of young models
      // end): summing it through the mask would cost a lookup per symbol.
      const int sym = decode_full_table(r, rc, cp, table, escaped);
      if (sym != kEscape) return sym;
      for (const uint8_t* t = table; t != table_end; t += kStateSize) char_mask_[t[0]] = 0;
      continue;
    }
    unsigned wanted = ns - num_masked;
    unsigned n = 0;
    uint32_t hi = 0;
    // Which symbols are ruled out follows no pattern a branch predictor could learn: the
    // mask (0xFF or 0) selects the frequencies without a branch, over the whole table,
    // two states a step (the odd one first). n counts 0xFF per candidate; running_sum_[i]
    // is the candidates' total up to and including state i.
    const uint8_t* st = table;
    uint32_t* sum = running_sum_.data();
    if ((ns & 1) == 0) {
      const uint32_t mask = char_mask_[st[0]];
      n += mask;
      hi += st[1] & mask;
      *sum++ = hi;
      st += kStateSize;
    }
    // Four states a round: a pair's round spent as much on the loop itself (two pointers,
    // the compare and the jump) as on a state.
#pragma GCC unroll 2
    for (; st != table_end; st += 2 * kStateSize, sum += 2) {
      const uint32_t mask0 = char_mask_[st[0]];
      const uint32_t mask1 = char_mask_[st[kStateSize]];
      n += mask0 + mask1;
      hi += st[1] & mask0;
      sum[0] = hi;
      hi += st[kStateSize + 1] & mask1;
      sum[1] = hi;
    }
    if (n != wanted * 0xFFu) [[unlikely]] {
      heap_.mark_fault();
      return kDataError;
    }
    uint32_t esc_freq;
    See* see = make_esc_freq(r, cp, num_masked, &esc_freq);
    uint32_t total = hi + esc_freq;
    uint32_t count = rc.threshold(total);
    if (count < hi) {
      // The symbol whose share holds `count`: the first state whose running sum exceeds
      // it. The sums never fall and the last is hi > count, so a binary search over the
      // ns + 1 sums (without branches, whose outcome would be a coin toss) finds it, and
      // its share is its own frequency, not zero.
      const uint32_t* base = running_sum_.data();
      for (unsigned len = ns + 1; len > 1;) {
        const unsigned half = len / 2;
        // A mask, not a choice: given a choice, the compiler emits a branch here.
        const unsigned step = half & (0u - static_cast<unsigned>(base[half - 1] <= count));
        base += step;
        len -= half;
      }
      const auto index = static_cast<uint32_t>(base - running_sum_.data());
      const uint32_t acc = *base;
      const uint32_t f = acc - (index == 0 ? 0 : base[-1]);
      uint32_t s = first + index * kStateSize;
      rc.decode(acc - f, f);
      if (see->shift < kPeriodBits && --see->count == 0) {
        see->summ = static_cast<uint16_t>(see->summ << 1);
        see->count = static_cast<uint8_t>(3 << see->shift++);
      }
      return take_escaped_symbol(cp, table + index * kStateSize, s);
    }
    if (count >= total) return kDataError;
    rc.decode(hi, total - hi);
    see->summ = static_cast<uint16_t>(see->summ + total);
    for (const uint8_t* t = table; t != table_end; t += kStateSize) char_mask_[t[0]] = 0;
  }
}

// The symbol found after escapes: its state and its context gain weight (through the
// addresses the caller checked), and the model grows.
[[gnu::always_inline]] inline int Model::take_escaped_symbol(uint8_t* cp, uint8_t* sp,
                                                             uint32_t s) {
  found_state_ = s;
  const int sym = sp[0];
  store16(cp + 2, static_cast<uint16_t>(load16(cp + 2) + 4));
  sp[1] = static_cast<uint8_t>(sp[1] + 4);
  if (sp[1] > kMaxFreq) rescale();
  run_length_ = init_rl_;
  update_model();
  min_context_ = max_context_;
  return sym;
}

// The escape level at a table of all 256 symbols, whose ruled-out symbols are those of
// the context escaped from (`escaped`: a suffix holds every symbol of the longer context,
// and the previous levels checked that the counts agree). Instead of a mask lookup per
// symbol, the frequencies are summed whole in blocks of eight states, and the few
// ruled-out ones, found through full_table_pos_, are taken off their blocks; only the
// block that holds the code is then walked through the mask. `cp` is the context's
// record and `table` its checked table.
int Model::decode_full_table(const Records& r, RangeDecoder& rc, uint8_t* cp, uint8_t* table,
                             uint32_t escaped) {
  constexpr unsigned kBlock = 8;
  constexpr unsigned kBlocks = 256 / kBlock;
  std::array<uint64_t, kBlocks> block;
  const uint32_t all = sum_blocks_of_eight(table, block.data());
  uint32_t hi = all;
  const uint8_t* const ep = r.at(escaped);
  const unsigned num_masked = ep[0];
  // A context of one symbol keeps its state in the record, at() vouched for 12 bytes.
  const uint8_t* const masked =
      num_masked == 0 ? ep + 2 : r.at(load32(ep + 4), (num_masked + 1) * kStateSize);
  for (unsigned i = 0; i <= num_masked; ++i) {
    const unsigned sym = masked[i * kStateSize];
    unsigned pos = full_table_pos_[sym];
    if (table[pos * kStateSize] != sym) [[unlikely]] {
      pos = find_in_full_table(table, sym);
      if (pos > 255) [[unlikely]] {  // only a broken model lacks a symbol here
        heap_.mark_fault();
        return kDataError;
      }
    }
    const uint32_t f = table[pos * kStateSize + 1];
    block[pos / kBlock] -= f;
    hi -= f;
  }
  // Only a broken model lists a symbol twice; the total must not wrap (a block that does
  // can only end the search below in a fault).
  if (hi > all) [[unlikely]] {
    heap_.mark_fault();
    return kDataError;
  }

  const uint32_t total = hi + 1;  // a full table's escape estimate is 1
  const uint32_t count = rc.threshold(total);
  if (count < hi) {
    // The block holding `count`, then the state: at most 32 + 8 steps, however wrong the
    // sums of a damaged model are.
    uint64_t low = 0;
    unsigned b = 0;
    while (b < kBlocks && low + block[b] <= count) low += block[b++];
    if (b < kBlocks) {
      for (unsigned index = b * kBlock; index < (b + 1) * kBlock; ++index) {
        uint8_t* const sp = table + index * kStateSize;
        const uint32_t f = sp[1] & char_mask_[sp[0]];
        if (low + f > count) {
          rc.decode(static_cast<uint32_t>(low), f);
          return take_escaped_symbol(cp, sp, load32(cp + 4) + index * kStateSize);
        }
        low += f;
      }
    }
    heap_.mark_fault();  // the blocks' sums and the states' disagree
    return kDataError;
  }
  if (count >= total) return kDataError;
  rc.decode(hi, total - hi);
  dummy_see_.summ = static_cast<uint16_t>(dummy_see_.summ + total);
  return kEscape;
}

// Where `sym` stands in the full table `table`, or 256 when it is not there, when
// full_table_pos_ no longer says. The table only changes by states trading places,
// mostly with a neighbour, so the symbol is looked for around its old place, then every
// position is taken again.
unsigned Model::find_in_full_table(const uint8_t* table, unsigned sym) {
  const unsigned pos = full_table_pos_[sym];
  for (const unsigned near : {pos - 1, pos + 1, pos - 2, pos + 2}) {
    if (near < 256 && table[near * kStateSize] == sym) {
      full_table_pos_[sym] = static_cast<uint8_t>(near);
      return near;
    }
  }
  for (unsigned i = 0; i < 256; ++i) full_table_pos_[table[i * kStateSize]] = static_cast<uint8_t>(i);
  const unsigned again = full_table_pos_[sym];
  return table[again * kStateSize] == sym ? again : 256;
}

void Model::rescale() {
  const Records r = records();
  uint32_t mc = min_context_;
  uint32_t first = r.stats(mc);
  const unsigned old_ns = r.num_stats(mc);
  // The whole table checked once: a table of 256 states is halved and sorted here.
  uint8_t* const table = r.at(first, (old_ns + 1) * kStateSize);
  // The found symbol moves to the front.
  if (found_state_ != first) {
    const uint32_t at = found_state_ - first;
    if (found_state_ < first || at % kStateSize != 0 || at > old_ns * kStateSize) [[unlikely]] {
      heap_.mark_fault();
      return;
    }
    StateBytes tmp;
    std::memcpy(tmp.b, table + at, kStateSize);
    std::memmove(table + kStateSize, table, at);
    std::memcpy(table, tmp.b, kStateSize);
  }
  uint32_t esc_freq = r.summ_freq(mc) - table[1];
  table[1] = static_cast<uint8_t>(table[1] + 4);
  // Halving to 0 drops a symbol; that is only done in contexts of the highest order.
  unsigned adder = order_fall_ != 0 || restore_method_ > static_cast<unsigned>(Restore::kFreeze);
  table[1] = static_cast<uint8_t>((table[1] + adder) >> 1);
  uint32_t sum_freq = table[1];

  uint8_t* sp = table;
  for (unsigned i = old_ns; i != 0; --i) {
    sp += kStateSize;
    esc_freq -= sp[1];
    sp[1] = static_cast<uint8_t>((sp[1] + adder) >> 1);
    sum_freq += sp[1];
    if (sp[1] > (sp - kStateSize)[1]) {  // keep the table sorted by frequency
      StateBytes tmp;
      std::memcpy(tmp.b, sp, kStateSize);
      uint8_t* p = sp;
      do {
        std::memcpy(p, p - kStateSize, kStateSize);
        p -= kStateSize;
      } while (p != table && tmp.b[1] > (p - kStateSize)[1]);
      std::memcpy(p, tmp.b, kStateSize);
    }
  }
  uint32_t s = first + old_ns * kStateSize;

  if (r.freq(s) == 0) {
    unsigned removed = 0;
    do {
      ++removed;
      s -= kStateSize;
    } while (r.freq(s) == 0 && s != first);
    esc_freq += removed;
    unsigned new_ns = old_ns - removed;
    r.set_num_stats(mc, new_ns);
    if (new_ns == 0) {
      StateBytes tmp;
      std::memcpy(tmp.b, r.at(first), kStateSize);
      unsigned f = (2u * tmp.b[1] + esc_freq - 1) / esc_freq;
      tmp.b[1] = static_cast<uint8_t>(std::min(f, kMaxFreq / 3));
      heap_.free_units(first, (old_ns + 2) >> 1);
      r.set_flags(mc, (r.flags(mc) & 0x10) + high_flag(tmp.b[0]));
      found_state_ = one_state(mc);
      std::memcpy(r.at(found_state_), tmp.b, kStateSize);
      return;
    }
    unsigned n0 = (old_ns + 2) >> 1;
    unsigned n1 = (new_ns + 2) >> 1;
    if (n0 != n1) r.set_stats(mc, heap_.shrink_units(first, n0, n1));
    unsigned fl = r.flags(mc) & ~0x08u;
    uint32_t t = r.stats(mc);
    for (unsigned i = 0; i <= new_ns; ++i, t += kStateSize) fl |= high_flag(r.symbol(t));
    r.set_flags(mc, fl);
  }
  r.set_summ_freq(mc, sum_freq + esc_freq - (esc_freq >> 1));
  r.set_flags(mc, r.flags(mc) | 0x04);
  found_state_ = r.stats(mc);
}

uint32_t Model::create_successors(bool skip, uint32_t s1, uint32_t c) {
  const Records r = records();
  const uint8_t* const fs = r.at(found_state_);
  const uint32_t up_branch = load32(fs + 2);
  const unsigned f_symbol = fs[0];
  std::array<uint32_t, kMaxOrder + 1> ps;
  unsigned num_ps = 0;
  if (!skip) ps[num_ps++] = found_state_;

  unsigned steps = 0;
  uint8_t* cp = r.at(c);
  for (uint32_t next = load32(cp + 8); next != 0; next = load32(cp + 8)) {
    if (!step_guard(steps)) return 0;
    c = next;
    cp = r.at(c);
    uint32_t s;
    uint8_t* sp;
    if (s1 != 0) {
      s = s1;
      s1 = 0;
      sp = r.at(s);
    } else if (cp[0] != 0) {
      s = find_state(r, cp, load32(cp + 4), f_symbol);
      sp = r.at(s);
      if (sp[1] < kMaxFreq - 9) {
        sp[1] = static_cast<uint8_t>(sp[1] + 1);
        store16(cp + 2, static_cast<uint16_t>(load16(cp + 2) + 1));
      }
    } else {
      s = one_state(c);
      sp = cp + 2;  // inside the context record at() vouched for
      const unsigned suffix_ns = r.at(load32(cp + 8))[0];
      sp[1] = static_cast<uint8_t>(sp[1] + ((suffix_ns == 0) & (sp[1] < 24)));
    }
    const uint32_t succ = load32(sp + 2);
    if (succ != up_branch) {
      c = succ;
      if (num_ps == 0) return c;
      break;
    }
    if (num_ps == ps.size()) [[unlikely]] {
      heap_.mark_fault();
      return 0;
    }
    ps[num_ps++] = s;
  }
  if (num_ps == 0) [[unlikely]] {
    heap_.mark_fault();
    return 0;
  }

  // The new contexts hold one symbol: the one that followed this context last time.
  const unsigned up_symbol = *r.at(up_branch);
  const unsigned new_flags = (f_symbol >= 0x40 ? 0x10 : 0) + high_flag(up_symbol);
  unsigned up_freq;
  cp = r.at(c);
  if (cp[0] == 0) {
    up_freq = cp[3];
  } else {
    const uint32_t s = find_state(r, cp, load32(cp + 4), up_symbol);
    const uint32_t cf = r.at(s)[1] - 1u;
    const uint32_t s0 = load16(cp + 2) - cp[0] - cf;
    if (2 * cf <= s0) {
      up_freq = 1 + (5 * cf > s0);
    } else {
      if (s0 == 0) [[unlikely]] {
        heap_.mark_fault();
        return 0;
      }
      up_freq = 1 + (cf + 2 * s0 - 3) / s0;
    }
  }

  // The free gap's ends in locals, for the same reason as the records' view.
  uint32_t lo = heap_.lo_unit;
  uint32_t hi = heap_.hi_unit;
  do {
    uint32_t c1;
    if (hi != lo) [[likely]] {
      hi -= kUnitSize;
      c1 = hi;
    } else {
      heap_.hi_unit = hi;
      c1 = heap_.alloc_context();
      if (c1 == 0) return 0;
      lo = heap_.lo_unit;
      hi = heap_.hi_unit;
    }
    uint8_t* const p = r.at(c1);
    p[0] = 0;
    p[1] = static_cast<uint8_t>(new_flags);
    p[2] = static_cast<uint8_t>(up_symbol);
    p[3] = static_cast<uint8_t>(up_freq);
    store32(p + 4, up_branch + 1);
    store32(p + 8, c);
    store32(r.at(ps[--num_ps]) + 2, c1);
    c = c1;
  } while (num_ps != 0);
  heap_.hi_unit = hi;
  return c;
}

uint32_t Model::reduce_order(uint32_t s1, uint32_t c) {
  const Records r = records();
  const bool frozen = restore_method_ > static_cast<unsigned>(Restore::kFreeze);
  uint32_t s = 0;
  uint32_t c1 = c;
  uint32_t up_branch = heap_.text;
  unsigned f_symbol = r.symbol(found_state_);
  // The states pointed at the text here; a frozen model points them at the context found.
  std::array<uint32_t, kMaxWalk + 2> ps;
  unsigned num_ps = 0;
  ps[num_ps++] = found_state_;
  auto point_all_at = [&](uint32_t target) {
    while (num_ps != 0) r.set_successor(ps[--num_ps], target);
    heap_.text = Heap::kTextStart + 1;
    order_fall_ = 1;
  };

  r.set_successor(found_state_, up_branch);
  ++order_fall_;
  unsigned steps = 0;
  for (;;) {
    if (!walk_guard(steps)) return 0;
    if (s1 != 0) {
      c = r.suffix(c);
      s = s1;
      s1 = 0;
    } else {
      if (r.suffix(c) == 0) {
        if (frozen) point_all_at(c);
        return c;
      }
      c = r.suffix(c);
      if (r.num_stats(c) != 0) {
        s = find_state(c, r.stats(c), f_symbol);
        if (r.freq(s) < kMaxFreq - 9) {
          r.set_freq(s, r.freq(s) + 2);
          r.set_summ_freq(c, r.summ_freq(c) + 2);
        }
      } else {
        s = one_state(c);
        r.set_freq(s, r.freq(s) + (r.freq(s) < 32));
      }
    }
    if (r.successor(s) != 0) break;
    if (num_ps < ps.size()) ps[num_ps++] = s;
    r.set_successor(s, up_branch);
    ++order_fall_;
  }

  if (frozen) {
    uint32_t target = r.successor(s);
    point_all_at(target);
    return target;
  }
  if (r.successor(s) <= up_branch) {
    // The suffix's successor is still a text position: build its context now.
    uint32_t saved = found_state_;
    found_state_ = s;
    uint32_t built = create_successors(false, 0, c);
    r.set_successor(s, built);
    found_state_ = saved;
  }
  if (order_fall_ == 1 && c1 == max_context_) {
    r.set_successor(found_state_, r.successor(s));
    --heap_.text;
  }
  return r.successor(s);
}

void Model::update_model() {
  const Records r = records();
  const uint8_t* const fs = r.at(found_state_);
  const unsigned f_symbol = fs[0];
  const unsigned f_freq = fs[1];
  uint32_t f_successor = load32(fs + 2);
  uint32_t s = 0;

  // Information inheritance: the symbol also gains weight in the next shorter context.
  if (f_freq < kMaxFreq / 4) {
    const uint32_t c = load32(r.at(min_context_) + 8);
    if (c != 0) {
      uint8_t* const cp = r.at(c);
      if (cp[0] == 0) {
        s = one_state(c);
        uint8_t* const sp = cp + 2;  // inside the context record at() vouched for
        if (sp[1] < 32) sp[1] = static_cast<uint8_t>(sp[1] + 1);
      } else {
        const uint32_t first = load32(cp + 4);
        s = first;
        uint8_t* sp = r.at(s);
        if (sp[0] != f_symbol) {
          s = find_state(r, cp, s + kStateSize, f_symbol);
          sp = r.at(s);
          uint8_t* const prev = r.at(s - kStateSize);
          if (sp[1] >= prev[1]) {
            if (cp[0] == 255) {  // the full table's remembered places follow the swap
              const unsigned pos = (s - first) / kStateSize;
              full_table_pos_[prev[0]] = static_cast<uint8_t>(pos);
              full_table_pos_[f_symbol] = static_cast<uint8_t>(pos - 1);
            }
            swap_state_bytes(sp, prev);
            s -= kStateSize;
            sp = prev;
          }
        }
        if (sp[1] < kMaxFreq - 9) {
          sp[1] = static_cast<uint8_t>(sp[1] + 2);
          store16(cp + 2, static_cast<uint16_t>(load16(cp + 2) + 2));
        }
      }
    }
  }

  uint32_t c = max_context_;
  if (order_fall_ == 0 && f_successor != 0) {
    uint32_t cs = create_successors(true, s, min_context_);
    if (cs == 0) {
      r.set_successor(found_state_, 0);
      restore_model(c, f_successor);
    } else {
      r.set_successor(found_state_, cs);
      max_context_ = cs;
    }
    return;
  }

  *r.at(heap_.text) = static_cast<uint8_t>(f_symbol);
  ++heap_.text;
  uint32_t succ = heap_.text;
  if (heap_.text >= heap_.units_start) {
    restore_model(c, f_successor);
    return;
  }

  if (f_successor == 0) {
    uint32_t cs = reduce_order(s, min_context_);
    if (cs == 0) {
      restore_model(c, 0);
      return;
    }
    f_successor = cs;
  } else if (f_successor < heap_.units_start) {
    uint32_t cs = create_successors(false, s, min_context_);
    if (cs == 0) {
      restore_model(c, 0);
      return;
    }
    f_successor = cs;
  }

  if (--order_fall_ == 0) {
    succ = f_successor;
    heap_.text -= (max_context_ != min_context_);
  } else if (restore_method_ > static_cast<unsigned>(Restore::kFreeze)) {
    succ = f_successor;
    heap_.text = Heap::kTextStart;
    order_fall_ = 0;
  }

  // Add the symbol to every context from the longest down to the one it was found in.
  const unsigned ns = r.num_stats(min_context_);
  const uint32_t s0 = r.summ_freq(min_context_) - ns - f_freq;  // (unsigned wrap is part of the format)
  const unsigned flag = high_flag(f_symbol);
  unsigned steps = 0;
  while (c != min_context_) {
    if (!step_guard(steps)) return;
    uint8_t* const cp = r.at(c);
    const unsigned ns1 = cp[0];
    if (ns1 != 0) {
      if ((ns1 & 1) != 0) {
        // The table fills its units exactly: it needs one more.
        const unsigned old_nu = (ns1 + 1) >> 1;
        const unsigned i = heap_.units_to_index(old_nu);
        if (i != heap_.units_to_index(old_nu + 1)) {
          const uint32_t ptr = heap_.alloc_units(i + 1);
          if (ptr == 0) {
            restore_model(c, f_successor);
            return;
          }
          const uint32_t old_ptr = load32(cp + 4);
          heap_.copy_units(ptr, old_ptr, old_nu);
          heap_.insert_node(old_ptr, i);
          store32(cp + 4, ptr);
        }
      }
      store16(cp + 2, static_cast<uint16_t>(load16(cp + 2) + (3 * ns1 + 1 < ns)));
    } else {
      const uint32_t s2 = heap_.alloc_units(0);
      if (s2 == 0) {
        restore_model(c, f_successor);
        return;
      }
      uint8_t* const sp = r.at(s2);
      StateBytes tmp;
      std::memcpy(tmp.b, cp + 2, kStateSize);
      std::memcpy(sp, tmp.b, kStateSize);
      store32(cp + 4, s2);
      const unsigned f = sp[1];
      sp[1] = static_cast<uint8_t>(f < kMaxFreq / 4 - 1 ? f << 1 : kMaxFreq - 4);
      store16(cp + 2, static_cast<uint16_t>(sp[1] + init_esc_ + (ns > 2)));
    }
    const unsigned summ = load16(cp + 2);
    uint32_t cf = 2 * f_freq * (summ + 6u);
    const uint32_t sf = s0 + summ;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      store16(cp + 2, static_cast<uint16_t>(summ + 4));
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      store16(cp + 2, static_cast<uint16_t>(summ + cf));
    }
    uint8_t* const added = r.at(load32(cp + 4) + (ns1 + 1) * kStateSize);
    store32(added + 2, succ);
    added[0] = static_cast<uint8_t>(f_symbol);
    added[1] = static_cast<uint8_t>(cf);
    cp[1] = static_cast<uint8_t>(cp[1] | flag);
    cp[0] = static_cast<uint8_t>(ns1 + 1);
    c = load32(cp + 8);
  }
  max_context_ = min_context_ = f_successor;
}

void Model::refresh(uint32_t ctx, unsigned old_nu, unsigned scale) {
  unsigned i = num_stats(ctx);
  if (i == 0) [[unlikely]] {
    heap_.mark_fault();
    return;
  }
  uint32_t s = heap_.shrink_units(stats(ctx), old_nu, (i + 2) >> 1);
  set_stats(ctx, s);
  // A frozen model never rescales, so its sums can grow this far; halve them then.
  if (restore_method_ >= static_cast<unsigned>(Restore::kFreeze))
    scale |= summ_freq(ctx) >= (1u << 15);
  unsigned fl = (flags(ctx) & (0x10 + 0x04 * scale)) + high_flag(symbol(s));
  uint32_t esc_freq = summ_freq(ctx) - freq(s);
  set_freq(s, (freq(s) + scale) >> scale);
  uint32_t sum_freq = freq(s);
  do {
    s += kStateSize;
    esc_freq -= freq(s);
    set_freq(s, (freq(s) + scale) >> scale);
    sum_freq += freq(s);
    fl |= high_flag(symbol(s));
  } while (--i);
  set_summ_freq(ctx, sum_freq + ((esc_freq + scale) >> scale));
  set_flags(ctx, fl);
}

uint32_t Model::cut_off(uint32_t ctx, unsigned order) {
  if (order > kMaxOrder || fault()) [[unlikely]] {
    heap_.mark_fault();
    return 0;
  }
  if (num_stats(ctx) == 0) {
    uint32_t s = one_state(ctx);
    if (successor(s) >= heap_.units_start) {
      if (order < max_order_)
        set_successor(s, cut_off(successor(s), order + 1));
      else
        set_successor(s, 0);
      // Short contexts stay even without a successor.
      if (successor(s) != 0 || order <= 9) return ctx;
    }
    heap_.special_free_unit(ctx);
    return 0;
  }

  unsigned nu = (num_stats(ctx) + 2u) >> 1;
  set_stats(ctx, heap_.move_units_up(stats(ctx), nu));
  int last = num_stats(ctx);
  for (int k = last; k >= 0; --k) {
    uint32_t s = stats(ctx) + static_cast<uint32_t>(k) * kStateSize;
    if (successor(s) < heap_.units_start) {
      // Points into the discarded text: drop the successor, move the state to the end.
      uint32_t s2 = stats(ctx) + static_cast<uint32_t>(last--) * kStateSize;
      set_successor(s, 0);
      swap_states(s, s2);
    } else if (order < max_order_) {
      set_successor(s, cut_off(successor(s), order + 1));
    } else {
      set_successor(s, 0);
    }
  }

  if (last != num_stats(ctx) && order != 0) {
    set_num_stats(ctx, static_cast<unsigned>(last));
    uint32_t s = stats(ctx);
    if (last < 0) {
      heap_.free_units(s, nu);
      heap_.special_free_unit(ctx);
      return 0;
    }
    if (last == 0) {
      set_flags(ctx, (flags(ctx) & 0x10) + high_flag(symbol(s)));
      copy_state(one_state(ctx), s);
      heap_.free_units(s, nu);
      uint32_t os = one_state(ctx);
      set_freq(os, (freq(os) + 11u) >> 3);
    } else {
      refresh(ctx, nu, summ_freq(ctx) > 16u * static_cast<unsigned>(last));
    }
  }
  return ctx;
}

uint32_t Model::remove_bin_contexts(uint32_t ctx, unsigned order) {
  if (order > kMaxOrder || fault()) [[unlikely]] {
    heap_.mark_fault();
    return 0;
  }
  if (num_stats(ctx) == 0) {
    uint32_t s = one_state(ctx);
    if (successor(s) >= heap_.units_start && order < max_order_)
      set_successor(s, remove_bin_contexts(successor(s), order + 1));
    else
      set_successor(s, 0);
    // The suffix may be gone already (several longer contexts can share it): a freed
    // unit shows 0xFF where the flags were.
    uint32_t suf = suffix(ctx);
    if (successor(s) == 0 && (num_stats(suf) == 0 || flags(suf) == 0xFF)) {
      heap_.free_units(ctx, 1);
      return 0;
    }
    return ctx;
  }
  for (int k = num_stats(ctx); k >= 0; --k) {
    uint32_t s = stats(ctx) + static_cast<uint32_t>(k) * kStateSize;
    if (successor(s) >= heap_.units_start && order < max_order_)
      set_successor(s, remove_bin_contexts(successor(s), order + 1));
    else
      set_successor(s, 0);
  }
  return ctx;
}

void Model::restore_model(uint32_t c1, uint32_t f_successor) {
  heap_.text = Heap::kTextStart;

  // Undo the half-done update: contexts that already got the new symbol lose it again.
  uint32_t c = max_context_;
  unsigned steps = 0;
  for (; c != c1; c = suffix(c)) {
    if (c == 0 || !walk_guard(steps)) {
      heap_.mark_fault();
      return;
    }
    set_num_stats(c, num_stats(c) - 1u);
    if (num_stats(c) == 0) {
      uint32_t s = stats(c);
      set_flags(c, (flags(c) & 0x10) + high_flag(symbol(s)));
      copy_state(one_state(c), s);
      heap_.special_free_unit(s);
      uint32_t os = one_state(c);
      set_freq(os, (freq(os) + 11u) >> 3);
    } else {
      refresh(c, (num_stats(c) + 3u) >> 1, 0);
    }
  }
  for (; c != min_context_; c = suffix(c)) {
    if (c == 0 || !walk_guard(steps)) {
      heap_.mark_fault();
      return;
    }
    if (num_stats(c) == 0) {
      uint32_t os = one_state(c);
      set_freq(os, freq(os) - (freq(os) >> 1));
    } else {
      set_summ_freq(c, summ_freq(c) + 4);
      if (summ_freq(c) > 128 + 4u * num_stats(c)) refresh(c, (num_stats(c) + 2u) >> 1, 1);
    }
  }

  auto go_to_root = [&] {
    unsigned walk = 0;
    while (suffix(max_context_) != 0 && walk_guard(walk)) max_context_ = suffix(max_context_);
  };
  const unsigned freeze = static_cast<unsigned>(Restore::kFreeze);
  if (restore_method_ > freeze) {
    max_context_ = f_successor;
    if (max_context_ == 0) heap_.mark_fault();
    heap_.glue_count += !(heap_.stamps[1] & 1);
  } else if (restore_method_ == freeze) {
    go_to_root();
    remove_bin_contexts(max_context_, 0);
    ++restore_method_;
    heap_.glue_count = 0;
    order_fall_ = max_order_;
  } else if (restore_method_ == static_cast<unsigned>(Restore::kRestart) ||
             heap_.used_memory() < (heap_.size() >> 1)) {
    restart();
  } else {
    go_to_root();
    unsigned rounds = 0;
    do {
      if (++rounds > 64 || fault()) [[unlikely]] {
        heap_.mark_fault();
        return;
      }
      cut_off(max_context_, 0);
      heap_.expand_text_area();
    } while (heap_.used_memory() > 3 * (heap_.size() >> 2));
    heap_.glue_count = 0;
    order_fall_ = max_order_;
  }
}

}  // namespace zip::ppmd
