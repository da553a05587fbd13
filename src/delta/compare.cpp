#include "delta/compare.h"

#include <expected>
#include <optional>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/path.h"

namespace delta {
namespace {

constexpr size_t kReadBufferBytes = 256 * 1024;

// What stands in the way of the folders leading to `name` (its components but the last)
// under `root`: nothing when each is a plain folder, none of them a link. Each folder is
// looked at once per comparison.
class FolderCheck {
 public:
  explicit FolderCheck(const std::string& root) : root_(root) {}

  std::optional<WantReason> parents(const std::string& name, WantReason in_the_way) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      switch (folder_state(name.substr(0, slash))) {
        case State::Plain:
          continue;
        case State::Missing:
          return WantReason::Missing;
        case State::Other:
          return in_the_way;
      }
    }
    return std::nullopt;
  }

 private:
  enum class State { Plain, Missing, Other };

  State folder_state(const std::string& prefix) {
    auto [it, inserted] = known_.try_emplace(prefix, State::Plain);
    if (inserted) {
      std::string path = platform::join_path(root_, prefix);
      auto info = platform::stat_path(path);
      if (platform::is_link(path))
        it->second = State::Other;
      else if (!info)
        it->second = State::Missing;
      else if (info->kind != platform::FileKind::Directory)
        it->second = State::Other;
    }
    return it->second;
  }

  const std::string& root_;
  std::unordered_map<std::string, State> known_;
};

// The hash of a file of `size` bytes; the reason to want it when it cannot be read whole,
// or is no longer `size` bytes long.
std::expected<signing::ContentHash, WantReason> hash_file(const std::string& path, uint64_t size,
                                                          std::vector<uint8_t>& buffer) {
  auto file = platform::open_for_read(path);
  if (!file) return std::unexpected(WantReason::Unreadable);
  signing::ContentHasher hasher;
  uint64_t read = 0;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(WantReason::Unreadable);
    if (*n == 0) break;
    read += *n;
    if (read > size) return std::unexpected(WantReason::SizeDiffers);  // grown meanwhile
    hasher.update(std::span(buffer).first(*n));
  }
  if (read != size) return std::unexpected(WantReason::SizeDiffers);
  return hasher.finish();
}

std::optional<WantReason> compare_file(const ManifestEntry& entry, const std::string& path,
                                       std::vector<uint8_t>& buffer) {
  if (platform::is_link(path)) return WantReason::NotAFile;
  auto info = platform::stat_path(path);
  if (!info) return WantReason::Missing;
  if (info->kind != platform::FileKind::File) return WantReason::NotAFile;
  if (info->size != entry.size) return WantReason::SizeDiffers;
  auto hash = hash_file(path, entry.size, buffer);
  if (!hash) return hash.error();
  if (*hash != entry.hash) return WantReason::HashDiffers;
  return std::nullopt;
}

std::optional<WantReason> compare_folder(const std::string& path) {
  if (platform::is_link(path)) return WantReason::NotAFolder;
  auto info = platform::stat_path(path);
  if (!info) return WantReason::Missing;
  if (info->kind != platform::FileKind::Directory) return WantReason::NotAFolder;
  return std::nullopt;
}

bool over_share(uint64_t part, uint64_t whole, uint64_t percent) {
  // part * 100 > whole * percent, without overflow: both sides fit in 128 bits.
  return static_cast<unsigned __int128>(part) * 100 >
         static_cast<unsigned __int128>(whole) * percent;
}

}  // namespace

Comparison compare_with_folder(const Manifest& manifest, const std::string& install_folder) {
  Comparison result;
  FolderCheck folders(install_folder);
  std::vector<uint8_t> buffer(kReadBufferBytes);
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    std::string path = platform::join_path(install_folder, entry.name);
    std::optional<WantReason> reason = folders.parents(
        entry.name, entry.kind == EntryKind::File ? WantReason::NotAFile : WantReason::NotAFolder);
    if (!reason)
      reason = entry.kind == EntryKind::File ? compare_file(entry, path, buffer)
                                             : compare_folder(path);
    if (!reason) continue;
    result.wanted.push_back(WantedEntry{i, *reason});
    result.wanted_bytes += entry.size;  // the parser bounds the sum
  }
  result.take_full_download =
      over_share(result.wanted_bytes, plaintext_bytes(manifest), kFullDownloadPercent);
  return result;
}

}  // namespace delta
