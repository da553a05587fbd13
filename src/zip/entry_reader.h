// Setting up the reading of one entry: local header, decryption, codec. Internal to
// src/zip; Archive::open_entry is the public door.
#ifndef VELMORA_ZIP_ENTRY_READER_H_
#define VELMORA_ZIP_ENTRY_READER_H_

#include <cstdint>
#include <expected>
#include <span>

#include "zip/archive.h"
#include "zip/byte_source.h"
#include "zip/central_directory.h"

namespace zip {

/// A reader of `record`'s plain data from `file` (of `file_size` bytes), which must stay
/// open and in place while the reader lives.
std::expected<EntryReader, Error> open_entry_reader(ByteSource& file, uint64_t file_size,
                                                    const EntryRecord& record,
                                                    std::span<const uint8_t> password);

}  // namespace zip

#endif  // VELMORA_ZIP_ENTRY_READER_H_
