// libFuzzer target for the ZIP reader: the input is an archive file. It is opened, every
// entry is opened with the packages' password and read to its end, as the updater does.
// Built and run by scripts/fuzz (see there for the compiler flags).
//
// Besides memory errors, hangs and runaway allocations, it checks the reader's promises:
// a read never reports more bytes than the buffer holds, an entry never yields more than
// its recorded size, and a reader that failed keeps failing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "zip/archive.h"

namespace {

// Plain bytes read per input, at most: enough to pass every buffer boundary many times,
// while a bomb that declares gigabytes (the reader stops at the declared size, which is
// the fuzzer's to choose) does not make every run a slow one.
constexpr uint64_t kMaxOutput = uint64_t{16} << 20;
constexpr uint64_t kMaxReadCalls = 1 << 14;

const std::string& scratch_path() {
  static const std::string path = platform::join_path(
      platform::temp_dir(), "zip_fuzz_" + std::to_string(std::random_device{}()) + ".zip");
  return path;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  if (!platform::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::abort();
  }
  auto file = platform::open_for_read(path);
  if (!file) std::abort();
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return 0;

  static const uint8_t kPassword[] = {'4', '1', '7'};
  // Odd buffer sizes, chosen by the input's last byte, reach more resumption points.
  static const size_t kBufferSizes[] = {1, 7, 4096, 65536};
  std::vector<uint8_t> buf(kBufferSizes[size > 0 ? data[size - 1] % 4 : 3]);
  uint64_t budget = std::min<uint64_t>(kMaxOutput, buf.size() * kMaxReadCalls);
  for (size_t i = 0; i < archive->entry_count() && budget > 0; ++i) {
    const zip::EntryInfo info = archive->entry(i);
    check(info.safe_name == zip::safe_relative_name(info.name));
    if (auto reserved = zip::windows_reserved_component(info.name)) {
      check(!reserved->empty() && info.name.find(*reserved) != std::string_view::npos);
    }
    auto reader = archive->open_entry(i, kPassword);
    if (!reader) continue;
    uint64_t total = 0;
    for (;;) {
      auto n = reader->read(buf);
      if (!n) {
        check(!reader->read(buf).has_value());
        break;
      }
      check(*n <= buf.size());
      if (*n == 0) {
        check(total == info.uncompressed_size);
        break;
      }
      total += *n;
      check(total <= info.uncompressed_size);
      budget -= std::min<uint64_t>(budget, *n);
      if (budget == 0) break;
    }
  }
  return 0;
}
