// libFuzzer target for the manifest reader: the input is a <package>.manifest as it would
// arrive from the server. Whatever it holds, reading stays within the input and bounded; a
// manifest it takes has one spelling (written back, it is the input, once CRLF line ends are
// LF), every name passes the name rules, no two names are one file on Windows, and the
// sizes add up without overflow.
// Built and run by scripts/fuzz (see there for the compiler flags).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "delta/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = delta::parse_manifest(input);
  if (!manifest) {
    if (manifest.error().reason.empty()) std::abort();
    return 0;
  }
  if (manifest->entries.size() > delta::kMaxEntries) std::abort();
  std::string lf;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    lf.push_back(input[i]);
  }
  if (delta::write_manifest(*manifest) != lf) std::abort();

  std::unordered_set<std::string> keys;
  uint64_t total = 0;
  for (const delta::ManifestEntry& entry : manifest->entries) {
    if (delta::name_problem(entry.name)) std::abort();
    if (!keys.insert(delta::windows_name_key(entry.name)).second) std::abort();
    if (entry.size > UINT64_MAX - total) std::abort();
    total += entry.size;
  }
  if (delta::plaintext_bytes(*manifest) != total) std::abort();
  return 0;
}
