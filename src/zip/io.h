// Reading exact byte ranges of the archive. Internal to src/zip.
#ifndef VELMORA_ZIP_IO_H_
#define VELMORA_ZIP_IO_H_

#include <cstdint>
#include <expected>
#include <span>

#include "zip/archive.h"
#include "zip/byte_source.h"

namespace zip {

/// Fills all of `buf` from `offset`. A read failure, or the file ending first (it shrank
/// since its size was taken), is an Io error; so is a read outside a fetched source's bytes.
std::expected<void, Error> read_exact_at(ByteSource& source, uint64_t offset,
                                         std::span<uint8_t> buf);

}  // namespace zip

#endif  // VELMORA_ZIP_IO_H_
