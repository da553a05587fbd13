// libFuzzer target for the PPMd model itself, with far less memory than any ZIP entry may
// ask for (4-68 KiB), so that arbitrary input fills it within a few hundred symbols and
// every way of carrying on (restart, cut-off, freeze, and the frozen model) runs over and
// over, together with the sub-allocator's gluing and text-area moves.
//
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
//     -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/ppmd_model_fuzz.cpp src/zip/ppmd_model.cpp src/zip/ppmd_alloc.cpp -o ppmd_model_fuzz
//   ./ppmd_model_fuzz -max_len=8192 -max_total_time=60
//
// Input layout: 1 byte order (2..16), 1 byte restoration method (0..2), 1 byte memory in
// KiB above 4, then the range-coded stream. The symbols decoded are whatever the input
// steers to; only memory errors, undefined behaviour, hangs and runaway output count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zip/ppmd_model.h"
#include "zip/ppmd_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned order = zip::ppmd::kMinOrder + data[0] % (zip::ppmd::kMaxOrder - 1);
  const auto restore = static_cast<zip::ppmd::Restore>(data[1] % 3);
  const uint32_t memory = (4 + data[2] % 65) * 1024;

  zip::ppmd::Model model;
  if (!model.allocate(memory)) return 0;
  model.init(order, restore);
  zip::ppmd::RangeDecoder rc;
  rc.set_input(data + 3, data + size);
  if (!rc.init()) return 0;
  // Each symbol either reads input or narrows the range, so a bounded input gives a
  // bounded number of symbols; the cap only keeps slow runs short.
  for (size_t n = 0; n < (size_t{1} << 18); ++n) {
    const int sym = model.decode_symbol(rc);
    if (sym < 0 || model.fault() || rc.fault() || rc.overrun()) break;
  }
  return 0;
}
