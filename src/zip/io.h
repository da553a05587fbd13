// Reading exact byte ranges of the archive file. Internal to src/zip.
#ifndef VELMORA_ZIP_IO_H_
#define VELMORA_ZIP_IO_H_

#include <cstdint>
#include <expected>
#include <span>

#include "platform/fs.h"
#include "zip/archive.h"

namespace zip {

/// Fills all of `buf` from `offset`. A read failure, or the file ending first (it shrank
/// since its size was taken), is an Io error.
std::expected<void, Error> read_exact_at(platform::File& file, uint64_t offset,
                                         std::span<uint8_t> buf);

}  // namespace zip

#endif  // VELMORA_ZIP_IO_H_
