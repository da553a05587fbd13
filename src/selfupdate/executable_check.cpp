#include "selfupdate/executable_check.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/little_endian.h"

namespace selfupdate {

namespace {

constexpr const char* kNotWhole = "no es un ejecutable de Windows completo";

using util::le16;
using util::le32;

// Reads exactly `out.size()` bytes at `offset`; false when the file is shorter or unreadable.
bool read_exact(platform::File& file, uint64_t offset, std::span<uint8_t> out) {
  auto n = platform::read_full_at(file, offset, out);
  return n && *n == out.size();
}

}  // namespace

std::string windows_executable_problem(platform::File& file, uint64_t size) {
  // DOS header: "MZ", and at 0x3C the offset of the PE signature.
  std::array<uint8_t, 64> dos{};
  if (size < dos.size() || !read_exact(file, 0, dos) || dos[0] != 'M' || dos[1] != 'Z')
    return kNotWhole;
  uint64_t pe = le32(&dos[0x3C]);

  // "PE\0\0", then the 20-byte file header.
  std::array<uint8_t, 24> header{};
  if (pe + header.size() > size || !read_exact(file, pe, header)) return kNotWhole;
  if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0) return kNotWhole;
  uint32_t sections = le16(&header[4 + 2]);
  uint64_t symbols_at = le32(&header[4 + 8]);
  uint64_t symbol_count = le32(&header[4 + 12]);
  uint64_t optional_size = le16(&header[4 + 16]);
  if (sections == 0 || optional_size < 2) return kNotWhole;

  // The optional header's magic: PE32 or PE32+.
  std::array<uint8_t, 2> magic{};
  if (pe + header.size() + optional_size > size || !read_exact(file, pe + header.size(), magic))
    return kNotWhole;
  uint32_t kind = le16(magic.data());
  if (kind != 0x10B && kind != 0x20B) return kNotWhole;

  // The section table, 40 bytes a section, and every section's raw data inside the file.
  uint64_t table_at = pe + header.size() + optional_size;
  std::vector<uint8_t> table(static_cast<size_t>(sections) * 40);
  if (table_at + table.size() > size || !read_exact(file, table_at, table)) return kNotWhole;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint8_t* s = table.data() + i * 40;
    uint64_t raw_size = le32(s + 16);
    uint64_t raw_at = le32(s + 20);
    if (raw_size > 0 && raw_at + raw_size > size) return kNotWhole;
  }
  // Unstripped builds carry the COFF symbol table (18 bytes a symbol) near the end.
  if (symbols_at != 0 && symbols_at + symbol_count * 18 > size) return kNotWhole;
  return {};
}

bool builds_windows_executables() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace selfupdate
