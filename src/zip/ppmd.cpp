/*
 * Decodes one PPMd-compressed ZIP entry as a stream, with input and output split wherever the
 * caller likes. The factory checks the header and allocates the model memory before it hands out a
 * decoder. Input is copied into an internal buffer that the range decoder reads for the model,
 * which writes straight to the caller's output. Decoding ends at the entry's size or, when that is
 * unknown, at the end mark.
 */
#include "zip/ppmd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "util/format.h"
#include "zip/ppmd_model.h"
#include "zip/ppmd_range.h"

namespace zip {

namespace {

// One symbol takes at most one range-coder step per context on the suffix chain (17),
// each reading at most five bytes. A symbol is only decoded with this much input at hand
// (or all of it), so input split anywhere decodes the same.
constexpr size_t kMaxSymbolInput = 128;
constexpr size_t kBufferSize = 16 * 1024;
// With this value remaining_ is never counted down, so only an end mark finishes the stream.
constexpr uint64_t kUnknownSize = UINT64_MAX;

class PpmdDecoder final : public Decoder {
 public:
  explicit PpmdDecoder(uint64_t unpacked_size) : remaining_(unpacked_size) {}

  // Must succeed before the first decode(). The cast relies on parse_ppmd_header having refused
  // methods above kFreeze.
  bool setup(const PpmdParams& params) {
    if (!model_.allocate(params.memory_size)) return false;
    model_.init(params.order, static_cast<ppmd::Restore>(params.restore));
    return true;
  }

  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool in_end,
                                                std::span<uint8_t> out) override {
    DecodeStep step;
    if (!error_.empty()) return std::unexpected(error_);
    if (finished_ || remaining_ == 0) {
      finished_ = true;
      step.finished = true;
      return step;
    }
    for (;;) {
      refill(in, step);
      // Taken after refill(), which may just have copied the last bytes. Once it is true, waiting
      // for a fuller buffer would stall.
      const bool last_input = in_end && step.consumed == in.size();
      if (!started_) {
        if (available() < 4 && !last_input) return step;
        // The range decoder holds raw pointers into buffer_, whose bytes refill() moves, so it
        // gets the range anew before each use and pos_ takes its position back afterwards.
        rc_.set_input(buffer_.data() + pos_, buffer_.data() + len_);
        bool ok = rc_.init();
        pos_ = static_cast<size_t>(rc_.position() - buffer_.data());
        if (rc_.overrun()) return fail("PPMd data is truncated");
        if (!ok) return fail("PPMd data is corrupt");
        started_ = true;
      }
      while (step.produced < out.size()) {
        // A symbol is only started with kMaxSymbolInput bytes at hand, or all there is.
        const size_t min_input = last_input ? 0 : kMaxSymbolInput;
        if (available() < min_input) break;
        size_t n = out.size() - step.produced;
        // Stops the model at the entry's size even when the output has more room: with 10 bytes
        // left and 4096 free, n is 10.
        if (remaining_ != kUnknownSize) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
        rc_.set_input(buffer_.data() + pos_, buffer_.data() + len_);
        int status = 0;
        const size_t got = model_.decode(rc_, out.data() + step.produced, n, min_input, &status);
        pos_ = static_cast<size_t>(rc_.position() - buffer_.data());
        step.produced += got;
        if (remaining_ != kUnknownSize) remaining_ -= got;
        if (status == ppmd::Model::kTruncated) return fail("PPMd data is truncated");
        if (status == ppmd::Model::kEndMark) {
          if (remaining_ != kUnknownSize) return fail("PPMd data ends before the entry's size");
          finished_ = true;
          step.finished = true;
          return step;
        }
        if (status != 0) return fail("PPMd data is corrupt");
        if (remaining_ == 0) {
          finished_ = true;
          step.finished = true;
          return step;
        }
        if (got < n) break;  // the buffer ran low
      }
      // Stop when the output is full or every byte offered is taken; otherwise the
      // buffer ran low and can take more of the input.
      if (step.produced == out.size() || step.consumed == in.size()) return step;
    }
  }

 private:
  size_t available() const { return len_ - pos_; }

  void refill(std::span<const uint8_t> in, DecodeStep& step) {
    if (available() >= kMaxSymbolInput || step.consumed == in.size()) return;
    // Unread bytes slide to the front to make room: with pos_ 16300 and len_ 16384, 84 bytes move
    // and 16300 become free.
    std::memmove(buffer_.data(), buffer_.data() + pos_, available());
    len_ -= pos_;
    pos_ = 0;
    size_t take = std::min(in.size() - step.consumed, buffer_.size() - len_);
    std::memcpy(buffer_.data() + len_, in.data() + step.consumed, take);
    len_ += take;
    step.consumed += take;
  }

  std::unexpected<std::string> fail(const char* what) {
    // Kept so that each later decode() call returns the same error instead of resuming a broken
    // stream.
    error_ = what;
    return std::unexpected(error_);
  }

  ppmd::Model model_;
  ppmd::RangeDecoder rc_;
  uint64_t remaining_;
  bool started_ = false;
  bool finished_ = false;
  std::string error_;
  std::array<uint8_t, kBufferSize> buffer_;  // only [pos_, len_) is ever read
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

std::expected<PpmdParams, std::string> parse_ppmd_header(uint16_t header) {
  PpmdParams params;
  // The field widths cap the order at 16 and the memory at 256 MiB, so neither needs an upper
  // check. Header 0x10F5 gives order 6, 0x0F + 1 = 16 MiB and method 1.
  params.order = (header & 0x0F) + 1u;
  params.memory_size = ((header >> 4 & 0xFFu) + 1u) << 20;
  params.restore = header >> 12;
  if (params.order < ppmd::kMinOrder)
    return std::unexpected(util::format("PPMd model order {} is not supported", params.order));
  if (params.restore > static_cast<unsigned>(ppmd::Restore::kFreeze))
    return std::unexpected(
        util::format("PPMd restoration method {} is not supported", params.restore));
  return params;
}

std::expected<std::unique_ptr<Decoder>, std::string> make_ppmd_decoder(uint16_t header,
                                                                       uint64_t unpacked_size) {
  auto params = parse_ppmd_header(header);
  if (!params) return std::unexpected(params.error());
  // With nothrow, failing to allocate the decoder object gives the same error as missing model
  // memory.
  auto decoder = std::unique_ptr<PpmdDecoder>(new (std::nothrow) PpmdDecoder(unpacked_size));
  if (!decoder || !decoder->setup(*params))
    return std::unexpected(
        util::format("not enough memory for the PPMd model ({} MiB)", params->memory_size >> 20));
  return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace zip
