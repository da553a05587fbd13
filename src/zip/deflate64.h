// Deflate64 ("enhanced deflating", ZIP method 9) decompression.
//
// Deflate64 is Deflate with three changes: a 64 KiB window, length code 285 meaning
// 3 + a 16-bit extra value (instead of the fixed length 258), and distance codes 30 and 31
// in use (bases 32769 and 49153, 14 extra bits each). No system library decodes it, so the
// ZIP reader carries this decoder. It also decodes plain Deflate streams that never use
// length code 285, since everything else is shared.
#ifndef VELMORA_ZIP_DEFLATE64_H_
#define VELMORA_ZIP_DEFLATE64_H_

#include <memory>

#include "zip/decoder.h"

namespace zip {

/// A fresh decoder for one Deflate64 stream. Its memory is fixed at creation (a history
/// buffer of a few hundred KiB and the Huffman tables) whatever the input holds.
/// `consumed` is exact: once `finished` is reported, no byte after the stream's last one
/// has been taken, so a caller can find data that follows the stream.
std::unique_ptr<Decoder> make_deflate64_decoder();

}  // namespace zip

#endif  // VELMORA_ZIP_DEFLATE64_H_
