/*
 * Opens a ZIP archive and hands out its entries by index. open reads the central directory once
 * and keeps it beside the file in State. Listing calls answer from that directory, while
 * open_entry passes the file and the entry's record on to open_entry_reader, which makes the
 * streaming reader.
 */
#include "zip/archive.h"

#include "zip/byte_source.h"
#include "zip/central_directory.h"
#include "zip/entry_reader.h"
#include "zip/format.h"
#include "zip/ranges.h"

namespace zip {

// On the heap, so that entry readers keep a stable pointer to the file when the Archive
// itself is moved.
struct Archive::State {
  ByteSource file;
  CentralDirectory directory;
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here, where State is complete, because unique_ptr needs the full type to
// destroy it.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<Archive, Error> Archive::open(platform::File file) {
  return open(ByteSource::whole(std::move(file)));
}

std::expected<Archive, Error> Archive::open(ByteSource source) {
  if (!source.is_open()) return std::unexpected(Error{ErrorKind::Io, "Archive file is not open"});
  auto state = std::make_unique<State>();
  state->file = std::move(source);
  auto directory = read_central_directory(state->file);
  if (!directory) return std::unexpected(directory.error());
  state->directory = std::move(*directory);
  return Archive(std::move(state));
}

size_t Archive::entry_count() const {
  return state_->directory.entries.size();
}

EntryInfo Archive::entry(size_t index) const {
  return state_->directory.info(index);
}

std::optional<ByteRange> Archive::record_extent(size_t index) const {
  // at throws std::out_of_range on a bad index, whereas open_entry returns an error.
  const EntryRecord& record = state_->directory.entries.at(index);
  EntryPlace place;
  place.local_header_offset = record.local_header_offset;
  place.compressed_size = record.compressed_size;
  place.name_bytes = record.stored_name_size;
  place.extra_bytes = record.extra_size;
  place.data_descriptor = (record.flags & format::kFlagDataDescriptor) != 0;
  // The zip:: qualifier picks the free function; the bare name would find this member.
  return zip::record_extent(place, state_->directory.directory_offset);
}

std::expected<EntryReader, Error> Archive::open_entry(size_t index,
                                                      std::span<const uint8_t> password) {
  // operator[] below does no check of its own. In an empty archive even index 0 ends here.
  if (index >= state_->directory.entries.size()) {
    return std::unexpected(Error{ErrorKind::Invalid, "No such entry"});
  }
  return open_entry_reader(state_->file, state_->directory.file_size,
                           state_->directory.entries[index], password);
}

}  // namespace zip
