#include "delta/compare.h"

#include <algorithm>
#include <atomic>
#include <expected>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"

namespace delta {
namespace {

constexpr size_t kReadBufferBytes = 256 * 1024;
// More threads than this gain nothing against one disk.
constexpr size_t kMaxHashThreads = 4;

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

// What the file's metadata alone says: a reason to want it, or nothing when only its hash
// can tell (its size is the manifest's).
std::optional<WantReason> look_at_file(const ManifestEntry& entry, const std::string& path) {
  if (platform::is_link(path)) return WantReason::NotAFile;
  auto info = platform::stat_path(path);
  if (!info) return WantReason::Missing;
  if (info->kind != platform::FileKind::File) return WantReason::NotAFile;
  if (info->size != entry.size) return WantReason::SizeDiffers;
  return std::nullopt;
}

std::optional<WantReason> compare_contents(const ManifestEntry& entry, const std::string& path,
                                           std::vector<uint8_t>& buffer) {
  auto hash = hash_file(path, entry.size, buffer);
  if (!hash) return hash.error();
  if (*hash != entry.hash) return WantReason::HashDiffers;
  return std::nullopt;
}

// Hashing is nearly all of a comparison's time, and files hash independently: the files
// whose size left them in doubt are shared among a few threads, each taking the next one
// as it finishes, so that one large file does not hold the others up.
void compare_contents_in_parallel(const Manifest& manifest, const std::string& install_folder,
                                  const std::vector<size_t>& doubtful,
                                  std::vector<std::optional<WantReason>>& reasons) {
  auto work = [&](std::atomic<size_t>& next) {
    std::vector<uint8_t> buffer(kReadBufferBytes);
    for (size_t k = next++; k < doubtful.size(); k = next++) {
      const ManifestEntry& entry = manifest.entries[doubtful[k]];
      reasons[doubtful[k]] =
          compare_contents(entry, platform::join_path(install_folder, entry.name), buffer);
    }
  };
  std::atomic<size_t> next{0};
  const size_t threads =
      std::min<size_t>({kMaxHashThreads, std::max(1u, std::thread::hardware_concurrency()),
                        doubtful.size()});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, std::ref(next));
  work(next);
  for (std::thread& helper : helpers) helper.join();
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
  // First what the metadata tells, in order; then the contents of the files it left in
  // doubt.
  std::vector<std::optional<WantReason>> reasons(manifest.entries.size());
  std::vector<size_t> doubtful;
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    std::string path = platform::join_path(install_folder, entry.name);
    const bool file = entry.kind == EntryKind::File;
    reasons[i] = folders.parents(entry.name, file ? WantReason::NotAFile : WantReason::NotAFolder);
    if (!reasons[i]) reasons[i] = file ? look_at_file(entry, path) : compare_folder(path);
    if (!reasons[i] && file) doubtful.push_back(i);
  }
  if (!doubtful.empty())
    compare_contents_in_parallel(manifest, install_folder, doubtful, reasons);

  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    if (!reasons[i]) continue;
    result.wanted.push_back(WantedEntry{i, *reasons[i]});
    result.wanted_bytes += manifest.entries[i].size;  // the parser bounds the sum
  }
  result.take_full_download =
      over_share(result.wanted_bytes, plaintext_bytes(manifest), kFullDownloadPercent);
  return result;
}

}  // namespace delta
