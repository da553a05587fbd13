// PPMd version I, revision 1 decompression (ZIP method 98), as 7-Zip writes it.
//
// An entry's data starts with a two-byte little-endian header that the ZIP reader takes
// off itself (after decryption): bits 0-3 the model order minus 1, bits 4-11 the model
// memory in MiB minus 1, bits 12-15 how the model goes on when that memory is full
// (0 restart, 1 cut off old branches, 2 freeze). The range-coded symbols follow.
#ifndef VELMORA_ZIP_PPMD_H_
#define VELMORA_ZIP_PPMD_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "zip/decoder.h"

namespace zip {

/// What the two-byte header asks for.
struct PpmdParams {
  unsigned order = 0;        // 2..16
  uint32_t memory_size = 0;  // bytes, 1..256 MiB
  unsigned restore = 0;      // 0..2
};

/// Reads the header; an error phrase for values no encoder writes (order 1, method 3+).
std::expected<PpmdParams, std::string> parse_ppmd_header(uint16_t header);

/// A decoder for one entry's stream after the header, producing exactly `unpacked_size`
/// bytes (then `finished`). An end mark in the stream also finishes it; before
/// `unpacked_size` bytes that is an error, unless `unpacked_size` is UINT64_MAX (size not
/// known). The model memory the header names is allocated here (up to 256 MiB, plus a few
/// KiB); an invalid header or memory that can't be had is an error.
std::expected<std::unique_ptr<Decoder>, std::string> make_ppmd_decoder(uint16_t header,
                                                                       uint64_t unpacked_size);

}  // namespace zip

#endif  // VELMORA_ZIP_PPMD_H_
