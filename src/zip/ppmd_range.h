// The range decoder of PPMd var.I as 7-Zip writes it into ZIP entries: a carry-less coder
// (Subbotin's) that keeps `low` beside `range` and `code`, shifting a byte in whenever the
// top byte of the interval is settled, or the interval has grown too small and is cut
// down to the next 2^15 boundary.
#ifndef VELMORA_ZIP_PPMD_RANGE_H_
#define VELMORA_ZIP_PPMD_RANGE_H_

#include <cstddef>
#include <cstdint>

namespace zip::ppmd {

class RangeDecoder {
 public:
  static constexpr uint32_t kTop = 1u << 24;
  static constexpr uint32_t kBot = 1u << 15;

  RangeDecoder() = default;
  // Field by field: the model copies a coder held in registers into one in memory before
  // each escape, and a block copy would read back the fields just stored one by one,
  // which the processor cannot forward from its store buffer.
  RangeDecoder(const RangeDecoder& other) { copy_from(other); }
  RangeDecoder& operator=(const RangeDecoder& other) {
    copy_from(other);
    return *this;
  }

  /// The bytes the next calls may read. Reading past `end` yields zeros and sets
  /// overrun(), which the caller turns into "truncated" when no more input will come.
  void set_input(const uint8_t* begin, const uint8_t* end) {
    next_ = begin;
    end_ = end;
  }
  const uint8_t* position() const { return next_; }
  size_t remaining() const { return static_cast<size_t>(end_ - next_); }
  bool overrun() const { return overrun_; }
  /// Set when the coder's state can only come from a damaged stream.
  bool fault() const { return fault_; }

  /// Reads the first four bytes; false if they can't start a stream.
  bool init() {
    range_ = 0xFFFFFFFF;
    low_ = 0;
    code_ = 0;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
    return code_ != 0xFFFFFFFF;
  }

  /// Scales the range to `total` and returns where the code falls in [0, total); a value
  /// of `total` or more means the data is corrupt.
  uint32_t threshold(uint32_t total) {
    range_ /= total;
    if (range_ == 0) [[unlikely]] {
      fault_ = true;
      range_ = 1;
      return total;
    }
    return code_ / range_;
  }
  /// Whether the code falls below `size0` out of a total of 2^14, the binary contexts'
  /// scale. The range is left scaled for decode().
  bool bit_is_zero(uint32_t size0) {
    range_ >>= 14;
    return code_ / range_ < size0;
  }
  /// Takes the sub-interval [start, start + size) of the scaled range.
  void decode(uint32_t start, uint32_t size) {
    start *= range_;
    low_ += start;
    code_ -= start;
    range_ *= size;
    normalize();
  }

 private:
  uint8_t next_byte() {
    if (next_ != end_) return *next_++;
    overrun_ = true;
    return 0;
  }
  void normalize() {
    // A sound stream needs at most five rounds here; a range of zero would loop forever.
    for (int rounds = 0;; ++rounds) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) return;
        range_ = (0 - low_) & (kBot - 1);
      }
      if (range_ == 0 || rounds == 8) [[unlikely]] {
        fault_ = true;
        range_ = kBot;
        return;
      }
      code_ = (code_ << 8) | next_byte();
      range_ <<= 8;
      low_ <<= 8;
    }
  }

  void copy_from(const RangeDecoder& other) {
    range_ = other.range_;
    code_ = other.code_;
    low_ = other.low_;
    next_ = other.next_;
    end_ = other.end_;
    overrun_ = other.overrun_;
    fault_ = other.fault_;
  }

  uint32_t range_ = 0;
  uint32_t code_ = 0;
  uint32_t low_ = 0;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool overrun_ = false;
  bool fault_ = false;
};

}  // namespace zip::ppmd

#endif  // VELMORA_ZIP_PPMD_RANGE_H_
