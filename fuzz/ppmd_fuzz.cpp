// libFuzzer target for the PPMd (ZIP method 98) decoder: an arbitrary header word, entry
// size and stream, fed and drained in pieces whose sizes come from the input itself.
//
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/ppmd_fuzz.cpp src/zip/ppmd.cpp src/zip/ppmd_model.cpp src/zip/ppmd_alloc.cpp \
//     -o ppmd_fuzz
//   ./ppmd_fuzz -max_len=4096 -max_total_time=60 CORPUS_DIR
//
// Input layout: 2 bytes header word, 2 bytes entry size (0xFFFF: unknown), 1 byte count of
// piece sizes, that many piece sizes, then the stream. The model memory is capped at
// 4 MiB (header bits 4-5 only), which also makes a long garbage stream fill it and restart
// or cut back the model; order and restoration method are free.
//
// Besides memory errors it checks the decoder's contract: no call without progress while
// input and room remain, counts within the spans, never more than the entry's size, and the
// same outcome whatever the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/ppmd.h"

namespace {

constexpr size_t kMaxOutput = size_t{1} << 16;

struct Result {
  std::vector<uint8_t> out;
  bool finished = false;
  bool made = false;
  std::string error;
};

Result run(uint16_t header, uint64_t size, const uint8_t* data, size_t len, const uint8_t* pieces,
           size_t piece_count) {
  Result r;
  auto made = zip::make_ppmd_decoder(header, size);
  if (!made) {
    r.error = made.error();
    return r;
  }
  r.made = true;
  zip::Decoder& d = **made;
  std::vector<uint8_t> buffer(4096);
  size_t pos = 0;
  for (size_t call = 0;; ++call) {
    const uint8_t p = piece_count ? pieces[call % piece_count] : 0xFF;
    const size_t in_len = p == 0xFF ? len - pos : std::min<size_t>(1 + p % 63, len - pos);
    const size_t out_len = p == 0xFF ? buffer.size() : 1 + (p >> 6) * 700;
    const bool in_end = pos + in_len == len;
    auto step = d.decode({data + pos, in_len}, in_end, {buffer.data(), out_len});
    if (!step) {
      r.error = step.error();
      return r;
    }
    if (step->consumed > in_len || step->produced > out_len) std::abort();
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + step->produced);
    if (size != UINT64_MAX && r.out.size() > size) std::abort();
    pos += step->consumed;
    if (step->finished) {
      r.finished = true;
      return r;
    }
    if (step->consumed == 0 && step->produced == 0 && (in_len != 0 || in_end)) std::abort();
    if (r.out.size() >= kMaxOutput) return r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto header = static_cast<uint16_t>((data[0] | data[1] << 8) & 0xF03F);
  const unsigned raw_size = data[2] | data[3] << 8;
  const uint64_t entry_size = raw_size == 0xFFFF ? UINT64_MAX : raw_size;
  const size_t piece_count = std::min<size_t>(data[4], size - 5);
  const uint8_t* pieces = data + 5;
  const uint8_t* stream = pieces + piece_count;
  const size_t stream_len = size - 5 - piece_count;

  Result whole = run(header, entry_size, stream, stream_len, nullptr, 0);
  Result split = run(header, entry_size, stream, stream_len, pieces, piece_count);
  if (whole.made != split.made) std::abort();
  if (whole.out.size() < kMaxOutput && split.out.size() < kMaxOutput) {
    if (whole.finished != split.finished || whole.error.empty() != split.error.empty())
      std::abort();
    // A failing call drops what it decoded, so after an error the outputs only share a
    // prefix; finished runs must agree byte for byte.
    const size_t common = std::min(whole.out.size(), split.out.size());
    if (!std::equal(whole.out.begin(), whole.out.begin() + common, split.out.begin())) std::abort();
    if (whole.finished && whole.out != split.out) std::abort();
  }
  return 0;
}
