#include "zip/deflate64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zip {
namespace {

// --- Output buffer layout -------------------------------------------------------------
//
// Plain bytes are decoded into one linear buffer and handed to the caller from there. The
// buffer keeps the last 64 KiB (the farthest a match may reach back) in front of the write
// position; when the room ahead runs low and everything older has been handed out, the
// last 64 KiB slide to the front. A linear buffer (rather than a ring) lets match copies
// run as plain forward copies without wrap checks, and the slack past the end lets them
// copy in 16-byte pieces that may overshoot the match's end.
constexpr size_t kHistory = 65536;
constexpr size_t kBufferLimit = kHistory + 2 * 65536;
constexpr size_t kSlack = 32;
constexpr size_t kSlideWhenRoomBelow = 65536;

// The fast loop runs while a longest ordinary match (258 bytes) still fits and enough
// input is left for two 8-byte refills per symbol pair.
constexpr size_t kFastMinRoom = 258;
constexpr size_t kFastMinInput = 15;

// --- Huffman tables ---------------------------------------------------------------------
//
// A table entry is a uint32: bits 0-7 the code's length in bits (for a link: the width of
// the sub-table), bits 8-15 the kind, bits 16-31 the value. Lengths and distances carry
// their base value and the count of extra bits, so the decode loop needs no second lookup.
constexpr uint32_t kLiteral = 0x00;  // value: the byte (also code length symbols)
constexpr uint32_t kBase = 0x20;     // value: base of a length or distance; low 5 bits: extra
constexpr uint32_t kEndOfBlock = 0x40;
constexpr uint32_t kLink = 0x80;  // value: index of the sub-table
constexpr uint32_t kInvalid = 0xC0;

constexpr uint32_t make_entry(uint32_t length, uint32_t kind, uint32_t value) {
  return length | (kind << 8) | (value << 16);
}
constexpr uint32_t entry_length(uint32_t e) {
  return e & 0xFF;
}
constexpr uint32_t entry_kind(uint32_t e) {
  return (e >> 8) & 0xFF;
}
constexpr uint32_t entry_value(uint32_t e) {
  return e >> 16;
}

constexpr unsigned kLitBits = 10;
constexpr unsigned kDistBits = 8;
constexpr unsigned kCodeLenBits = 7;
constexpr unsigned kMaxCodeLength = 15;

// Worst cases for complete codes: a sub-table of 2^k entries needs at least k + 1 symbols
// below its prefix, so 288 literal/length symbols fill at most 48 sub-tables of 32 entries
// below a 10-bit root, and 32 distance symbols at most 4 sub-tables of 128 below an 8-bit root.
constexpr size_t kLitTableSize = (1u << kLitBits) + 1536;
constexpr size_t kDistTableSize = (1u << kDistBits) + 512;
constexpr size_t kCodeLenTableSize = 1u << kCodeLenBits;

constexpr unsigned kMaxLitCodes = 286;  // symbols 286 and 287 exist only in the fixed code
constexpr unsigned kMaxDistCodes = 32;

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

constexpr std::array<uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t lit_symbol_entry(unsigned sym, unsigned len) {
  if (sym < 256) return make_entry(len, kLiteral, sym);
  if (sym == 256) return make_entry(len, kEndOfBlock, 0);
  if (sym - 257 < kLengthBase.size()) {
    return make_entry(len, kBase | kLengthExtra[sym - 257], kLengthBase[sym - 257]);
  }
  return make_entry(len, kInvalid, 0);
}

uint32_t dist_symbol_entry(unsigned sym, unsigned len) {
  return make_entry(len, kBase | kDistExtra[sym], kDistBase[sym]);
}

uint32_t code_len_symbol_entry(unsigned sym, unsigned len) {
  return make_entry(len, kLiteral, sym);
}

// Builds the decoding table for the canonical prefix code given by `lens`. Bits arrive
// least significant first while codes are defined most significant bit first, so each
// code is bit-reversed to index the table. Codes longer than `root` bits go through a
// link to a sub-table indexed by the bits after the root. Returns false for an
// over-subscribed or incomplete code; `incomplete_ok` admits what encoders legitimately
// write: no code at all, or a single one-bit code.
template <typename SymbolEntry>
bool build_table(const uint8_t* lens, unsigned count, unsigned root, bool incomplete_ok,
                 SymbolEntry symbol_entry, uint32_t* table, size_t capacity) {
  std::array<uint16_t, kMaxCodeLength + 1> per_length{};
  for (unsigned s = 0; s < count; ++s) per_length[lens[s]]++;
  per_length[0] = 0;

  int left = 1;
  unsigned max_len = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - per_length[len];
    if (left < 0) return false;
    if (per_length[len] != 0) max_len = len;
  }
  if (left > 0) {
    if (!incomplete_ok || max_len > 1) return false;
    // At most one one-bit code (or none): the other half of the table is unreachable by
    // a correct stream. One bit of input is enough to tell, so mark it invalid with that
    // length and the decode loops report it once that bit is in hand.
    std::fill(table, table + (size_t{1} << root), make_entry(1, kInvalid, 0));
  }

  std::array<uint16_t, kMaxCodeLength + 2> next_code{};
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    next_code[len + 1] = static_cast<uint16_t>((next_code[len] + per_length[len]) << 1);
  }

  struct LongCode {
    uint16_t reversed;
    uint8_t len;
    uint16_t sym;
  };
  std::array<LongCode, 288> long_codes;
  size_t long_count = 0;
  std::array<uint8_t, 1u << kLitBits> sub_bits{};

  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lens[s];
    if (len == 0) continue;
    const unsigned code = next_code[len]++;
    unsigned reversed = 0;
    for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1u) << (len - 1 - i);
    if (len <= root) {
      const uint32_t e = symbol_entry(s, len);
      for (size_t i = reversed; i < (size_t{1} << root); i += size_t{1} << len) table[i] = e;
    } else {
      const unsigned prefix = reversed & ((1u << root) - 1);
      sub_bits[prefix] = std::max<uint8_t>(sub_bits[prefix], static_cast<uint8_t>(len - root));
      long_codes[long_count++] = {static_cast<uint16_t>(reversed), static_cast<uint8_t>(len),
                                  static_cast<uint16_t>(s)};
    }
  }
  if (long_count == 0) return true;

  std::array<uint16_t, 1u << kLitBits> sub_start{};
  size_t next = size_t{1} << root;
  for (unsigned prefix = 0; prefix < (1u << root); ++prefix) {
    if (sub_bits[prefix] == 0) continue;
    if (next + (size_t{1} << sub_bits[prefix]) > capacity) return false;
    sub_start[prefix] = static_cast<uint16_t>(next);
    table[prefix] = make_entry(sub_bits[prefix], kLink, static_cast<uint32_t>(next));
    next += size_t{1} << sub_bits[prefix];
  }
  for (size_t i = 0; i < long_count; ++i) {
    const LongCode& c = long_codes[i];
    const unsigned prefix = c.reversed & ((1u << root) - 1);
    const size_t width = size_t{1} << sub_bits[prefix];
    const uint32_t e = symbol_entry(c.sym, c.len);
    for (size_t j = c.reversed >> root; j < width; j += size_t{1} << (c.len - root)) {
      table[sub_start[prefix] + j] = e;
    }
  }
  return true;
}

// The fixed code of block type 1. Deflate64 keeps Deflate's fixed literal/length code and
// gives all 32 five-bit distance codes a meaning.
struct FixedTables {
  std::array<uint32_t, kLitTableSize> lit{};
  std::array<uint32_t, kDistTableSize> dist{};

  FixedTables() {
    std::array<uint8_t, 288> lens{};
    std::fill(lens.begin(), lens.begin() + 144, 8);
    std::fill(lens.begin() + 144, lens.begin() + 256, 9);
    std::fill(lens.begin() + 256, lens.begin() + 280, 7);
    std::fill(lens.begin() + 280, lens.end(), 8);
    build_table(lens.data(), 288, kLitBits, false, lit_symbol_entry, lit.data(), lit.size());
    std::array<uint8_t, 32> dist_lens{};
    dist_lens.fill(5);
    build_table(dist_lens.data(), 32, kDistBits, false, dist_symbol_entry, dist.data(),
                dist.size());
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline uint64_t low_bits(unsigned n) {
  return (uint64_t{1} << n) - 1;
}

// Copies a match of `len` bytes starting `dist` bytes back. Writes at most 15 bytes past
// the end of the match; the buffer's slack absorbs them and later output overwrites them.
inline void copy_match(uint8_t* out, size_t dist, size_t len) {
  const uint8_t* src = out - dist;
  uint8_t* const end = out + len;
  if (dist >= 16) {
    // Each 16-byte piece reads only bytes that are complete before it is written.
    do {
      std::memcpy(out, src, 16);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (dist >= 8) {
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (dist == 1) {
    std::memset(out, *src, len);
  } else {
    while (out < end) *out++ = *src++;
  }
}

class Deflate64Decoder final : public Decoder {
 public:
  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool in_end,
                                                std::span<uint8_t> out) override;

 private:
  enum class Mode : uint8_t {
    kBlockHeader,
    kStoredLengths,
    kStored,
    kTableSizes,
    kCodeLenLengths,
    kCodeLengths,
    kLitLen,
    kDistance,
    kCopy,
    kDone,
    kFailed,
  };
  // Why run() stopped.
  enum class Stop : uint8_t { kNeedInput, kBufferFull, kDone, kError };

  Stop run();
  Stop run_block_header();
  Stop run_stored();
  Stop run_dynamic_header();
  Stop run_symbols();
  void run_fast();
  Stop fail(const char* message) {
    error_ = message;
    mode_ = Mode::kFailed;
    return Stop::kError;
  }
  void end_block() { mode_ = final_block_ ? Mode::kDone : Mode::kBlockHeader; }

  // Bit reader for the careful path: pulls one byte only when the request can't be met
  // with the bits in hand, so no more than 7 bits beyond the stream's end are ever taken.
  bool pull() {
    if (in_pos_ == in_limit_) return false;
    bits_ |= uint64_t{*in_pos_++} << bit_count_;
    bit_count_ += 8;
    return true;
  }
  bool need(unsigned n) {
    while (bit_count_ < n) {
      if (!pull()) return false;
    }
    return true;
  }
  void drop(unsigned n) {
    bits_ >>= n;
    bit_count_ -= n;
  }
  // Finds the table entry of the next code without consuming it. False: more input needed.
  bool peek_code(const uint32_t* table, unsigned root, uint32_t& entry);

  size_t room() const { return kBufferLimit - pos_; }

  Mode mode_ = Mode::kBlockHeader;
  bool final_block_ = false;
  const char* error_ = "";

  uint64_t bits_ = 0;  // bits above bit_count_ are zero outside the fast loop
  unsigned bit_count_ = 0;
  const uint8_t* in_pos_ = nullptr;
  const uint8_t* in_limit_ = nullptr;

  // Stored block and match in progress.
  size_t stored_left_ = 0;
  size_t copy_length_ = 0;
  size_t copy_dist_ = 0;

  // Dynamic header in progress.
  unsigned lit_count_ = 0;
  unsigned dist_count_ = 0;
  unsigned code_len_count_ = 0;
  unsigned header_index_ = 0;
  std::array<uint8_t, 19> code_len_lens_{};
  std::array<uint8_t, kMaxLitCodes + kMaxDistCodes> lens_{};

  const uint32_t* lit_table_ = nullptr;
  const uint32_t* dist_table_ = nullptr;
  std::array<uint32_t, kLitTableSize> dyn_lit_{};
  std::array<uint32_t, kDistTableSize> dyn_dist_{};
  std::array<uint32_t, kCodeLenTableSize> code_len_table_{};

  size_t pos_ = 0;      // next byte of the buffer to decode into
  size_t out_pos_ = 0;  // next byte of the buffer to hand out
  std::array<uint8_t, kBufferLimit + kSlack> buffer_{};
};

bool Deflate64Decoder::peek_code(const uint32_t* table, unsigned root, uint32_t& entry) {
  for (;;) {
    // Bits not yet read are zero here. A code whose bits are all in hand finds its own
    // entry whatever follows, so an entry no longer than bit_count_ is the true one.
    entry = table[bits_ & low_bits(root)];
    if (entry_kind(entry) == kLink) {
      if (bit_count_ < root) {
        if (!pull()) return false;
        continue;
      }
      entry = table[entry_value(entry) + ((bits_ >> root) & low_bits(entry_length(entry)))];
    }
    if (entry_length(entry) <= bit_count_) return true;
    if (!pull()) return false;
  }
}

Deflate64Decoder::Stop Deflate64Decoder::run_block_header() {
  if (!need(3)) return Stop::kNeedInput;
  final_block_ = (bits_ & 1) != 0;
  const unsigned type = (bits_ >> 1) & 3;
  drop(3);
  switch (type) {
    case 0:
      drop(bit_count_ % 8);  // stored data starts at a byte boundary
      mode_ = Mode::kStoredLengths;
      return Stop::kDone;
    case 1:
      lit_table_ = fixed_tables().lit.data();
      dist_table_ = fixed_tables().dist.data();
      mode_ = Mode::kLitLen;
      return Stop::kDone;
    case 2:
      mode_ = Mode::kTableSizes;
      return Stop::kDone;
    default:
      return fail("invalid block type");
  }
}

Deflate64Decoder::Stop Deflate64Decoder::run_stored() {
  if (mode_ == Mode::kStoredLengths) {
    if (!need(32)) return Stop::kNeedInput;
    const auto len = static_cast<uint32_t>(bits_ & 0xFFFF);
    const auto nlen = static_cast<uint32_t>((bits_ >> 16) & 0xFFFF);
    if (len != (~nlen & 0xFFFF)) return fail("stored block length mismatch");
    drop(32);
    stored_left_ = len;
    mode_ = Mode::kStored;
  }
  while (stored_left_ > 0) {
    if (room() == 0) return Stop::kBufferFull;
    if (bit_count_ >= 8) {  // whole bytes already taken into the bit buffer come first
      buffer_[pos_++] = static_cast<uint8_t>(bits_);
      drop(8);
      --stored_left_;
      continue;
    }
    const size_t avail = static_cast<size_t>(in_limit_ - in_pos_);
    if (avail == 0) return Stop::kNeedInput;
    const size_t n = std::min({stored_left_, avail, room()});
    std::memcpy(buffer_.data() + pos_, in_pos_, n);
    in_pos_ += n;
    pos_ += n;
    stored_left_ -= n;
  }
  end_block();
  return Stop::kDone;
}

Deflate64Decoder::Stop Deflate64Decoder::run_dynamic_header() {
  if (mode_ == Mode::kTableSizes) {
    if (!need(14)) return Stop::kNeedInput;
    lit_count_ = 257 + static_cast<unsigned>(bits_ & 31);
    dist_count_ = 1 + static_cast<unsigned>((bits_ >> 5) & 31);
    code_len_count_ = 4 + static_cast<unsigned>((bits_ >> 10) & 15);
    drop(14);
    if (lit_count_ > kMaxLitCodes) return fail("too many literal/length codes");
    code_len_lens_.fill(0);
    header_index_ = 0;
    mode_ = Mode::kCodeLenLengths;
  }
  if (mode_ == Mode::kCodeLenLengths) {
    while (header_index_ < code_len_count_) {
      if (!need(3)) return Stop::kNeedInput;
      code_len_lens_[kCodeLenOrder[header_index_++]] = static_cast<uint8_t>(bits_ & 7);
      drop(3);
    }
    if (!build_table(code_len_lens_.data(), 19, kCodeLenBits, false, code_len_symbol_entry,
                     code_len_table_.data(), code_len_table_.size())) {
      return fail("invalid code length code");
    }
    header_index_ = 0;
    mode_ = Mode::kCodeLengths;
  }
  const unsigned total = lit_count_ + dist_count_;
  while (header_index_ < total) {
    uint32_t e;
    if (!peek_code(code_len_table_.data(), kCodeLenBits, e)) return Stop::kNeedInput;
    const unsigned len = entry_length(e);
    const unsigned sym = entry_value(e);
    if (sym < 16) {
      drop(len);
      lens_[header_index_++] = static_cast<uint8_t>(sym);
      continue;
    }
    // 16: repeat the previous length 3-6 times; 17: 3-10 zeros; 18: 11-138 zeros.
    const unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    const unsigned base = sym == 18 ? 11 : 3;
    if (!need(len + extra)) return Stop::kNeedInput;
    const unsigned repeat = base + static_cast<unsigned>((bits_ >> len) & low_bits(extra));
    drop(len + extra);
    uint8_t value = 0;
    if (sym == 16) {
      if (header_index_ == 0) return fail("code length repeat with no previous length");
      value = lens_[header_index_ - 1];
    }
    if (repeat > total - header_index_) return fail("code length repeat past the end");
    std::fill_n(lens_.begin() + header_index_, repeat, value);
    header_index_ += repeat;
  }
  if (lens_[256] == 0) return fail("missing end-of-block code");
  if (!build_table(lens_.data(), lit_count_, kLitBits, true, lit_symbol_entry, dyn_lit_.data(),
                   dyn_lit_.size())) {
    return fail("invalid literal/length code");
  }
  if (!build_table(lens_.data() + lit_count_, dist_count_, kDistBits, true, dist_symbol_entry,
                   dyn_dist_.data(), dyn_dist_.size())) {
    return fail("invalid distance code");
  }
  lit_table_ = dyn_lit_.data();
  dist_table_ = dyn_dist_.data();
  mode_ = Mode::kLitLen;
  return Stop::kDone;
}

// The hot loop: runs while there is enough input for unchecked 8-byte refills and enough
// room for any ordinary match, and leaves everything else (block ends, long Deflate64
// matches that overrun the room, the last few input bytes) to the careful path.
void Deflate64Decoder::run_fast() {
  uint64_t b = bits_;
  unsigned n = bit_count_;
  const uint8_t* ip = in_pos_;
  const uint8_t* const ip_entry = ip;
  const uint8_t* const ip_stop = in_limit_ - kFastMinInput;
  uint8_t* const base = buffer_.data();
  uint8_t* op = base + pos_;
  uint8_t* const op_end = base + kBufferLimit;
  uint8_t* const op_stop = op_end - kFastMinRoom;
  const uint32_t* const lt = lit_table_;
  const uint32_t* const dt = dist_table_;
  const char* error = nullptr;

  // Afterwards at least 56 bits are valid; the bits above n hold the next byte's start and
  // are or-ed in again, unchanged, by the next refill.
  auto refill = [&] {
    b |= load_le64(ip) << n;
    ip += (63 - n) >> 3;
    n |= 56;
  };

  while (ip < ip_stop && op < op_stop) {
    refill();
    uint32_t e = lt[b & low_bits(kLitBits)];
    if (entry_kind(e) == kLink) {
      e = lt[entry_value(e) + ((b >> kLitBits) & low_bits(entry_length(e)))];
    }
    b >>= entry_length(e);
    n -= entry_length(e);
    uint32_t kind = entry_kind(e);
    if (kind == kLiteral) {
      *op++ = static_cast<uint8_t>(entry_value(e));
      // A second literal fits in the bits left without another refill (56 - 15 >= 15).
      e = lt[b & low_bits(kLitBits)];
      if (entry_kind(e) == kLiteral) {
        b >>= entry_length(e);
        n -= entry_length(e);
        *op++ = static_cast<uint8_t>(entry_value(e));
      }
      continue;
    }
    if ((kind & 0xE0) == kBase) {
      unsigned extra = kind & 31;
      const size_t length = entry_value(e) + (b & low_bits(extra));
      b >>= extra;
      n -= extra;
      // At most 31 bits went on the length; the distance needs up to 15 + 14.
      if (n < 29) refill();
      e = dt[b & low_bits(kDistBits)];
      if (entry_kind(e) == kLink) {
        e = dt[entry_value(e) + ((b >> kDistBits) & low_bits(entry_length(e)))];
      }
      b >>= entry_length(e);
      n -= entry_length(e);
      kind = entry_kind(e);
      if ((kind & 0xE0) != kBase) {
        error = "invalid distance code";
        break;
      }
      extra = kind & 31;
      const size_t dist = entry_value(e) + (b & low_bits(extra));
      b >>= extra;
      n -= extra;
      if (dist > static_cast<size_t>(op - base)) {
        error = "distance beyond the data written so far";
        break;
      }
      const auto space = static_cast<size_t>(op_end - op);
      if (length <= space) {
        copy_match(op, dist, length);
        op += length;
        continue;
      }
      copy_match(op, dist, space);
      op += space;
      copy_length_ = length - space;
      copy_dist_ = dist;
      mode_ = Mode::kCopy;
      break;
    }
    if (kind == kEndOfBlock) {
      end_block();
      break;
    }
    error = "invalid literal/length code";
    break;
  }

  // Hand back the whole bytes read ahead, but none taken before this loop started: those
  // were pulled by the careful path because a code needed them.
  const size_t back = std::min<size_t>(n >> 3, static_cast<size_t>(ip - ip_entry));
  ip -= back;
  n -= static_cast<unsigned>(back * 8);
  bits_ = b & low_bits(n);
  bit_count_ = n;
  in_pos_ = ip;
  pos_ = static_cast<size_t>(op - base);
  if (error != nullptr) fail(error);
}

Deflate64Decoder::Stop Deflate64Decoder::run_symbols() {
  bool fast_tried = false;
  for (;;) {
    if (mode_ == Mode::kCopy) {
      const size_t n = std::min(copy_length_, room());
      if (n == 0) return Stop::kBufferFull;
      copy_match(buffer_.data() + pos_, copy_dist_, n);
      pos_ += n;
      copy_length_ -= n;
      if (copy_length_ > 0) return Stop::kBufferFull;
      mode_ = Mode::kLitLen;
    }
    if (mode_ == Mode::kLitLen) {
      if (!fast_tried && static_cast<size_t>(in_limit_ - in_pos_) > kFastMinInput &&
          room() > kFastMinRoom) {
        run_fast();
        if (mode_ != Mode::kLitLen) return mode_ == Mode::kFailed ? Stop::kError : Stop::kDone;
        fast_tried = true;  // it ran short of input or room: one symbol the careful way
        continue;
      }
      fast_tried = false;
      uint32_t e;
      if (!peek_code(lit_table_, kLitBits, e)) return Stop::kNeedInput;
      const uint32_t len = entry_length(e);
      const uint32_t kind = entry_kind(e);
      if (kind == kLiteral) {
        if (room() == 0) return Stop::kBufferFull;
        drop(len);
        buffer_[pos_++] = static_cast<uint8_t>(entry_value(e));
        continue;
      }
      if (kind == kEndOfBlock) {
        drop(len);
        end_block();
        return Stop::kDone;
      }
      if ((kind & 0xE0) != kBase) return fail("invalid literal/length code");
      const unsigned extra = kind & 31;
      if (!need(len + extra)) return Stop::kNeedInput;
      copy_length_ = entry_value(e) + ((bits_ >> len) & low_bits(extra));
      drop(len + extra);
      mode_ = Mode::kDistance;
    }
    // Mode::kDistance
    uint32_t e;
    if (!peek_code(dist_table_, kDistBits, e)) return Stop::kNeedInput;
    const uint32_t len = entry_length(e);
    const uint32_t kind = entry_kind(e);
    if ((kind & 0xE0) != kBase) return fail("invalid distance code");
    const unsigned extra = kind & 31;
    if (!need(len + extra)) return Stop::kNeedInput;
    const size_t dist = entry_value(e) + ((bits_ >> len) & low_bits(extra));
    drop(len + extra);
    // The buffer always holds all output so far or at least the last 64 KiB of it.
    if (dist > pos_) return fail("distance beyond the data written so far");
    copy_dist_ = dist;
    mode_ = Mode::kCopy;
  }
}

Deflate64Decoder::Stop Deflate64Decoder::run() {
  switch (mode_) {
    case Mode::kBlockHeader:
      return run_block_header();
    case Mode::kStoredLengths:
    case Mode::kStored:
      return run_stored();
    case Mode::kTableSizes:
    case Mode::kCodeLenLengths:
    case Mode::kCodeLengths:
      return run_dynamic_header();
    case Mode::kLitLen:
    case Mode::kDistance:
    case Mode::kCopy:
      return run_symbols();
    case Mode::kDone:
      return Stop::kDone;
    case Mode::kFailed:
      return Stop::kError;
  }
  return Stop::kError;
}

std::expected<DecodeStep, std::string> Deflate64Decoder::decode(std::span<const uint8_t> in,
                                                                bool in_end,
                                                                std::span<uint8_t> out) {
  if (mode_ == Mode::kFailed) return std::unexpected(error_);
  in_pos_ = in.data();
  in_limit_ = in.data() + in.size();
  DecodeStep step;
  for (;;) {
    const size_t give = std::min(pos_ - out_pos_, out.size() - step.produced);
    if (give > 0) {
      std::memcpy(out.data() + step.produced, buffer_.data() + out_pos_, give);
      out_pos_ += give;
      step.produced += give;
    }
    if (mode_ == Mode::kDone) {
      step.finished = out_pos_ == pos_;
      break;
    }
    if (room() < kSlideWhenRoomBelow && pos_ > kHistory && out_pos_ >= pos_ - kHistory) {
      const size_t shift = pos_ - kHistory;
      std::memmove(buffer_.data(), buffer_.data() + shift, kHistory);
      pos_ -= shift;
      out_pos_ -= shift;
    }
    const uint8_t* const in_before = in_pos_;
    const size_t pos_before = pos_;
    const Mode mode_before = mode_;
    const Stop stop = run();
    if (stop == Stop::kError) return std::unexpected(error_);
    const bool progress = in_pos_ != in_before || pos_ != pos_before || mode_ != mode_before;
    if (stop == Stop::kNeedInput && in_end) {
      fail("truncated data");
      return std::unexpected(error_);
    }
    if (!progress) break;
  }
  step.consumed = static_cast<size_t>(in_pos_ - in.data());
  return step;
}

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() {
  return std::make_unique<Deflate64Decoder>();
}

}  // namespace zip
