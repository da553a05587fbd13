// The decoder for each compression method an entry may use. Most come from the system's
// libraries (zlib, libbz2, liblzma, libzstd); Deflate64 and PPMd have decoders of their
// own in src/zip. Internal to src/zip.
#ifndef VELMORA_ZIP_CODECS_H_
#define VELMORA_ZIP_CODECS_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "zip/archive.h"
#include "zip/decoder.h"

namespace zip {

/// The largest LZMA dictionary accepted (7-Zip's strongest setting uses 64 MiB). The
/// dictionary is allocated up front from the size the entry declares, so this bounds what
/// a hostile header can make the reader allocate.
inline constexpr uint32_t kMaxLzmaDictionary = 256u << 20;

/// The bytes of codec header at the start of an entry's (decrypted) data that the codec
/// needs before it can be set up: LZMA's version and properties, PPMd's parameters.
size_t codec_header_size(uint16_t method);

/// A decoder for one entry's compressed stream. `header` holds the codec_header_size()
/// bytes that preceded the stream; `flags` are the entry's general-purpose flags. An
/// unknown method is Unsupported; a bad codec header is Invalid.
std::expected<std::unique_ptr<Decoder>, Error> make_decoder(uint16_t method, uint16_t flags,
                                                            uint64_t uncompressed_size,
                                                            std::span<const uint8_t> header);

}  // namespace zip

#endif  // VELMORA_ZIP_CODECS_H_
