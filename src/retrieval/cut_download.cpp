#include "retrieval/cut_download.h"

#include <array>

#include "platform/console.h"
#include "platform/fs.h"
#include "util/format.h"

namespace retrieval {

namespace {

constexpr std::string_view kFirstLine = "velmora descarga parcial 1\n";
// A record holds a size and a signature (a few hundred bytes): anything longer is not one.
constexpr size_t kMaxRecordBytes = 8192;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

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

std::string record_text(const CutDownloadRecord& record) {
  return std::string(kFirstLine) + std::to_string(record.size) + "\n" + record.release + "\n";
}

std::optional<CutDownloadRecord> parse_record(std::string_view text) {
  if (!text.starts_with(kFirstLine)) return std::nullopt;
  text.remove_prefix(kFirstLine.size());
  size_t end = text.find('\n');
  if (end == std::string_view::npos || end == 0 || end > 20) return std::nullopt;
  CutDownloadRecord record;
  for (char c : text.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (record.size > (UINT64_MAX - digit) / 10) return std::nullopt;
    record.size = record.size * 10 + digit;
  }
  text.remove_prefix(end + 1);
  end = text.find('\n');
  if (end == std::string_view::npos || end == 0 || end + 1 != text.size()) return std::nullopt;
  record.release = std::string(text.substr(0, end));
  return record;
}

uint64_t take_cut_download(const CutDownloadPlace& place, const CutDownloadRecord& wanted,
                           std::chrono::system_clock::time_point now) {
  const platform::FileKind kind = platform::entry_kind(place.partial);
  if (kind == platform::FileKind::Missing) {
    remove_if_there(place.record);  // a record alone is of no use
    return 0;
  }
  auto drop = [&](std::string_view why) -> uint64_t {
    platform::console::out(
        util::format("Descarga parcial descartada ({}): {}\n", why, place.partial));
    drop_cut_download(place);
    return 0;
  };
  if (kind != platform::FileKind::File) return drop("no es un archivo");
  auto info = platform::stat_path(place.partial);
  if (!info) return drop("no se puede leer");
  if (now - info->modified > place.max_age) return drop("es demasiado antigua");
  auto text = read_record(place.record);
  std::optional<CutDownloadRecord> record = text ? parse_record(*text) : std::nullopt;
  if (!record) return drop("su registro no se puede leer");
  if (*record != wanted) return drop("es de otra version del paquete");
  if (info->size > wanted.size) return drop("es mayor que el paquete");
  if (info->size > 0)
    platform::console::out(util::format("Se continua la descarga parcial: {} de {} bytes\n",
                                        info->size, wanted.size));
  return info->size;
}

bool write_cut_download_record(const CutDownloadPlace& place, const CutDownloadRecord& record) {
  // A folder under the name would make the write fail; whatever stands there is ours.
  if (platform::entry_kind(place.record) == platform::FileKind::Directory)
    (void)platform::remove_entry(place.record);
  return platform::write_file(place.record, record_text(record)).has_value();
}

void drop_cut_download(const CutDownloadPlace& place) {
  remove_if_there(place.partial);
  remove_if_there(place.record);
}

}  // namespace retrieval
