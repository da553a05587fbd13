#include "zip/archive.h"

#include "zip/central_directory.h"
#include "zip/entry_reader.h"

namespace zip {

// On the heap, so that entry readers keep a stable pointer to the file when the Archive
// itself is moved.
struct Archive::State {
  platform::File file;
  CentralDirectory directory;
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<Archive, Error> Archive::open(platform::File file) {
  if (!file.is_open()) return std::unexpected(Error{ErrorKind::Io, "Archive file is not open"});
  auto state = std::make_unique<State>();
  state->file = std::move(file);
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

std::expected<EntryReader, Error> Archive::open_entry(size_t index,
                                                      std::span<const uint8_t> password) {
  if (index >= state_->directory.entries.size()) {
    return std::unexpected(Error{ErrorKind::Invalid, "No such entry"});
  }
  return open_entry_reader(state_->file, state_->directory.file_size,
                           state_->directory.entries[index], password);
}

}  // namespace zip
