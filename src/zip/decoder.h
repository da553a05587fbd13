// A streaming decompressor for one ZIP entry's data.
#ifndef VELMORA_ZIP_DECODER_H_
#define VELMORA_ZIP_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zip {

/// What one call of Decoder::decode did.
struct DecodeStep {
  size_t consumed = 0;    // bytes taken from the input span
  size_t produced = 0;    // bytes written into the output span
  bool finished = false;  // the compressed stream has ended; no more output follows
};

/// Turns compressed bytes into plain bytes, a piece at a time, with bounded memory.
///
/// The caller hands in whatever input it has (`in_end` says no more input will follow
/// after `in`) and an output buffer of any size; the decoder consumes and produces as much
/// as it can. A call that consumes nothing and produces nothing while input remains and
/// the output has room is an error of the decoder. Corrupt data is an error, never a crash
/// or a hang: the error text is a short English phrase.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool in_end,
                                                        std::span<uint8_t> out) = 0;
};

}  // namespace zip

#endif  // VELMORA_ZIP_DECODER_H_
