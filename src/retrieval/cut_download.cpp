/*
 * Decides whether a partial package file can be continued, and keeps the text record that ties it
 * to a release. A download writes the record first; at a later start find_cut_download checks the
 * pair on disk, keep_cut_download compares it with the release wanted, and hash_kept feeds the
 * kept bytes to the hasher before new ones are added. A pair that fails a check is removed
 * together, after a console line giving the reason. The state lives in the two files alone.
 */
#include "retrieval/cut_download.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "platform/console.h"
#include "platform/fs.h"
#include "util/format.h"
#include "util/hex.h"

namespace retrieval {

namespace {

constexpr std::string_view kFirstLine = "velmora descarga parcial 1\n";
// A record holds a size and a signature (a few hundred bytes): anything longer is not one.
constexpr size_t kMaxRecordBytes = 8192;

// Hex keeps arbitrary bytes, line feeds included, from breaking the record's one-line release
// field.
std::string hex(std::string_view bytes) {
  return util::to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Gives nullopt for anything but a plain file, for a read error and for a text above the limit, so
// an oversized file is never loaded whole.
std::optional<std::string> read_record(const std::string& path) {
  if (platform::entry_kind(path) != platform::FileKind::File) return std::nullopt;
  auto file = platform::open_for_read(path);
  if (!file) return std::nullopt;
  std::string text;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = file->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
}

void remove_if_there(const std::string& path) {
  if (platform::entry_kind(path) != platform::FileKind::Missing)
    (void)platform::remove_entry(path);
}

}  // namespace

std::string release_by_signature(std::string_view signature) {
  return "firma " + hex(signature);
}

std::string release_by_time(std::string_view server_time) {
  return "fecha " + hex(server_time);
}

namespace {
constexpr std::string_view kEtagTag = "etag ";
}  // namespace

std::string release_by_etag(std::string_view etag) {
  return std::string(kEtagTag) + hex(etag);
}

// Undoes release_by_etag: the tag must match and an even, non-zero number of hex digits must
// follow. "etag 4" is refused for its odd length.
std::optional<std::string> etag_of_release(std::string_view release) {
  if (!release.starts_with(kEtagTag)) return std::nullopt;
  release.remove_prefix(kEtagTag.size());
  if (release.empty() || release.size() % 2 != 0) return std::nullopt;
  std::string etag(release.size() / 2, '\0');
  if (!util::from_hex(release, std::span(reinterpret_cast<uint8_t*>(etag.data()), etag.size())))
    return std::nullopt;
  return etag;
}

std::string record_text(const CutDownloadRecord& record) {
  return std::string(kFirstLine) + std::to_string(record.size) + "\n" + record.release + "\n";
}

// Accepts just the layout record_text writes: the fixed first line, a decimal size, a non-empty
// release, and nothing after the last line feed.
std::optional<CutDownloadRecord> parse_record(std::string_view text) {
  if (!text.starts_with(kFirstLine)) return std::nullopt;
  text.remove_prefix(kFirstLine.size());
  size_t end = text.find('\n');
  // The largest uint64_t, 18446744073709551615, has 20 digits.
  if (end == std::string_view::npos || end == 0 || end > 20) return std::nullopt;
  CutDownloadRecord record;
  for (char c : text.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: after nineteen nines, one more 9 would exceed
    // UINT64_MAX, so the record is refused.
    if (record.size > (UINT64_MAX - digit) / 10) return std::nullopt;
    record.size = record.size * 10 + digit;
  }
  text.remove_prefix(end + 1);
  end = text.find('\n');
  // The line feed found must be the last character, which rejects both a cut record and trailing
  // text.
  if (end == std::string_view::npos || end == 0 || end + 1 != text.size()) return std::nullopt;
  record.release = std::string(text.substr(0, end));
  return record;
}

// The kind is checked before anything else is asked of the entry, so a link or folder is dropped
// without its age or record being looked at.
std::optional<CutDownload> find_cut_download(const CutDownloadPlace& place,
                                             std::chrono::system_clock::time_point now) {
  const platform::FileKind kind = platform::entry_kind(place.partial);
  if (kind == platform::FileKind::Missing) {
    remove_if_there(place.record);  // a record alone is of no use
    return std::nullopt;
  }
  auto drop = [&](std::string_view why) -> std::optional<CutDownload> {
    discard_cut_download(place, why);
    return std::nullopt;
  };
  if (kind != platform::FileKind::File) return drop("no es un archivo");
  auto info = platform::stat_path(place.partial);
  if (!info) return drop("no se puede leer");
  // A file exactly `max_age` old is still kept, and so is one whose modification time lies in the
  // future.
  if (now - info->modified > place.max_age) return drop("es demasiado antigua");
  auto text = read_record(place.record);
  std::optional<CutDownloadRecord> record = text ? parse_record(*text) : std::nullopt;
  if (!record) return drop("su registro no se puede leer");
  return CutDownload{std::move(*record), info->size};
}

uint64_t keep_cut_download(const CutDownloadPlace& place, const CutDownload& found,
                           const CutDownloadRecord& wanted) {
  // Size and release must both match; either one alone could belong to a different package.
  if (found.record != wanted) {
    discard_cut_download(place, "es de otra version del paquete");
    return 0;
  }
  // A file as long as the package passes and returns its full size; an empty one returns 0 without
  // a line and stays on disk.
  if (found.bytes > wanted.size) {
    discard_cut_download(place, "es mayor que el paquete");
    return 0;
  }
  if (found.bytes > 0)
    platform::console::out(util::format("Se continua la descarga parcial: {} de {} bytes\n",
                                        found.bytes, wanted.size));
  return found.bytes;
}

uint64_t take_cut_download(const CutDownloadPlace& place, const CutDownloadRecord& wanted,
                           std::chrono::system_clock::time_point now) {
  auto found = find_cut_download(place, now);
  return found ? keep_cut_download(place, *found, wanted) : 0;
}

void discard_cut_download(const CutDownloadPlace& place, std::string_view why) {
  platform::console::out(
      util::format("Descarga parcial descartada ({}): {}\n", why, place.partial));
  drop_cut_download(place);
}

// Reads by position from offset 0 in blocks of 64 KiB: 150000 kept bytes are hashed as 65536,
// 65536 and 18928.
std::expected<void, platform::SysError> hash_kept(platform::File& file, uint64_t kept,
                                                  signing::FileHasher& hasher) {
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t at = 0; at < kept;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kept - at));
    auto n = platform::read_full_at(file, at, std::span(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    // Fewer bytes than were counted means the file has shrunk; going on would hash a different
    // prefix than the one kept.
    if (*n != want) return std::unexpected(platform::SysError{0, "archivo parcial mas corto"});
    hasher.update(std::span<const uint8_t>(buf.data(), want));
    at += want;
  }
  return {};
}

bool write_cut_download_record(const CutDownloadPlace& place, const CutDownloadRecord& record) {
  // A folder under the name would make the write fail; whatever stands there is ours.
  if (platform::entry_kind(place.record) == platform::FileKind::Directory)
    (void)platform::remove_entry(place.record);
  return platform::write_file(place.record, record_text(record)).has_value();
}

// The partial file goes first: if the run ends between the two steps, what remains is a lone
// record, which find_cut_download clears silently. Failed removals are ignored.
void drop_cut_download(const CutDownloadPlace& place) {
  remove_if_there(place.partial);
  remove_if_there(place.record);
}

}  // namespace retrieval
