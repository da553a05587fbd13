// libFuzzer target for the Deflate64 decoder: arbitrary bytes, fed and drained in pieces
// whose sizes come from the input itself, so that every resumption point gets reached.
//
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/deflate64_fuzz.cpp src/zip/deflate64.cpp -o deflate64_fuzz
//   ./deflate64_fuzz -max_len=8192 -max_total_time=60 CORPUS_DIR
//
// (Clang 16 reports an older concepts level than libstdc++ 12's <expected> checks for,
// though it has what <expected> uses; hence the define.)
//
// Besides memory errors it checks the decoder's contract: no call without progress while
// input and room remain, counts within the spans, and the same output whatever the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/deflate64.h"

namespace {

constexpr size_t kMaxOutput = size_t{1} << 18;  // past the 64 KiB window and a buffer slide

struct Result {
  std::vector<uint8_t> out;
  bool ok = false;      // the stream ended
  bool capped = false;  // stopped at kMaxOutput: the outcome is unknown
  std::string error;
};

Result run(const uint8_t* data, size_t size, const uint8_t* pieces, size_t piece_count) {
  Result r;
  auto decoder = zip::make_deflate64_decoder();
  std::vector<uint8_t> buffer(65536 + 1);
  size_t pos = 0;
  for (size_t call = 0;; ++call) {
    const uint8_t p = piece_count ? pieces[call % piece_count] : 0xFF;
    const size_t in_piece = p & 0xF ? (p & 0xF) : size - pos;
    const size_t out_piece = p >> 4 ? size_t{1} << (p >> 4) : 1;
    const size_t take = std::min(in_piece, size - pos);
    const bool in_end = pos + take == size;
    auto step = decoder->decode({data + pos, take}, in_end, {buffer.data(), out_piece});
    if (!step) {
      if (step.error().empty()) abort();
      r.error = step.error();
      return r;
    }
    if (step->consumed > take || step->produced > out_piece) abort();
    if (step->consumed == 0 && step->produced == 0 && !step->finished && take > 0) abort();
    pos += step->consumed;
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + step->produced);
    if (step->finished) {
      r.ok = true;
      return r;
    }
    if (step->consumed == 0 && step->produced == 0 && in_end) abort();  // stuck at the end
    if (r.out.size() > kMaxOutput) {
      r.capped = true;
      return r;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte says how many of the following bytes describe the pieces.
  if (size == 0) return 0;
  const size_t piece_count = std::min<size_t>(data[0] & 7, size - 1);
  const uint8_t* pieces = data + 1;
  const uint8_t* stream = data + 1 + piece_count;
  const size_t stream_size = size - 1 - piece_count;

  const Result whole = run(stream, stream_size, nullptr, 0);
  const Result split = run(stream, stream_size, pieces, piece_count);
  const size_t common = std::min(whole.out.size(), split.out.size());
  if (!std::equal(whole.out.begin(), whole.out.begin() + common, split.out.begin())) abort();
  if (whole.capped || split.capped) return 0;
  // Otherwise both reach the same end: the same bytes, or the same fault (after which
  // the bytes handed out so far depend on the pieces).
  if (whole.ok != split.ok || whole.error != split.error) abort();
  if (whole.ok && whole.out != split.out) abort();
  return 0;
}
