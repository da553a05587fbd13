// Reads a package's manifest with the project's reader, for the publish test (does what
// scripts/publish wrote parse, and list what the package holds?) and the comparison
// benchmark (bench/compare.sh):
//
//   velmora_manifest check MANIFEST                 prints the entries as read
//   velmora_manifest compare MANIFEST FOLDER [N]    compares FOLDER with it N times (default
//                                                   1) and prints the wanted entries, their
//                                                   bytes, the verdict and the time taken
//
// Exit code 0 when the manifest was read; 1 with the reason on standard error otherwise.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "delta/compare.h"
#include "delta/manifest.h"
#include "platform/args.h"
#include "platform/fs.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "velmora_manifest: %s\n", what.c_str());
  return 1;
}

std::expected<std::string, std::string> read_bounded(const std::string& path) {
  auto file = platform::open_for_read(path);
  if (!file) return std::unexpected(path + ": " + file.error().text());
  // One byte over the bound, so that the reader sees a file too large as such.
  std::string text(delta::kMaxManifestBytes + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto n = file->read(
        std::span(reinterpret_cast<uint8_t*>(text.data()) + have, text.size() - have));
    if (!n) return std::unexpected(path + ": " + n.error().text());
    if (*n == 0) break;
    have += *n;
  }
  text.resize(have);
  return text;
}

const char* reason_text(delta::WantReason reason) {
  switch (reason) {
    case delta::WantReason::Missing: return "missing";
    case delta::WantReason::NotAFile: return "not-a-file";
    case delta::WantReason::NotAFolder: return "not-a-folder";
    case delta::WantReason::SizeDiffers: return "size";
    case delta::WantReason::HashDiffers: return "hash";
    case delta::WantReason::Unreadable: return "unreadable";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  const bool check = args.size() == 3 && args[1] == "check";
  const bool compare = (args.size() == 4 || args.size() == 5) && args[1] == "compare";
  if (!check && !compare)
    return fail("usage: velmora_manifest check MANIFEST | compare MANIFEST FOLDER [N]");
  auto text = read_bounded(args[2]);
  if (!text) return fail(text.error());
  auto manifest = delta::parse_manifest(*text);
  if (!manifest) return fail("El manifiesto del paquete no es válido: " + manifest.error().reason);

  if (check) {
    std::fputs(delta::write_manifest(*manifest).c_str(), stdout);
    return 0;
  }
  const int rounds = args.size() == 5 ? std::stoi(args[4]) : 1;
  delta::Comparison result;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) result = delta::compare_with_folder(*manifest, args[3]);
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (const delta::WantedEntry& wanted : result.wanted)
    std::printf("%s %s\n", reason_text(wanted.reason), manifest->entries[wanted.index].name.c_str());
  std::printf("wanted %zu entries, %llu of %llu bytes%s; %.3f s per comparison\n",
              result.wanted.size(), static_cast<unsigned long long>(result.wanted_bytes),
              static_cast<unsigned long long>(delta::plaintext_bytes(*manifest)),
              result.take_full_download ? ": full download" : "",
              std::chrono::duration<double>(elapsed).count() / rounds);
  return 0;
}
