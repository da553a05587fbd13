// Extracts a ZIP archive with the project's reader, for the benchmark (bench/extract_zip.sh)
// and for looking at a package by hand:
//
//   velmora_unzip ARCHIVE FOLDER [PASSWORD]
//
// Every entry goes below FOLDER by its safe name (entries without one are refused, and so
// is the whole run). Exit code 0 when every entry was extracted and passed its checks.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "zip/archive.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "velmora_unzip: %s\n", what.c_str());
  return 1;
}

std::string target_path(const std::string& folder, std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  while (!name.empty() && name.back() == '/') name.pop_back();
  return platform::join_path(folder, name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  if (args.size() < 3 || args.size() > 4) {
    return fail("usage: velmora_unzip ARCHIVE FOLDER [PASSWORD]");
  }
  const std::string& folder = args[2];
  std::string password = args.size() == 4 ? args[3] : "";
  auto file = platform::open_for_read(args[1]);
  if (!file) return fail(args[1] + ": " + file.error().text());
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return fail(args[1] + ": " + archive.error().reason);

  std::vector<uint8_t> buf(64 * 1024);
  auto pw = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  for (size_t i = 0; i < archive->entry_count(); ++i) {
    const zip::EntryInfo info = archive->entry(i);
    if (!info.safe_name) return fail(std::string(info.name) + ": unsafe name");
    std::string path = target_path(folder, std::string(*info.safe_name));
    if (info.is_dir) {
      if (auto made = platform::create_dirs(path); !made) {
        return fail(path + ": " + made.error().text());
      }
      continue;
    }
    if (auto parent = platform::parent_path(path); parent && !parent->empty()) {
      if (auto made = platform::create_dirs(*parent); !made) {
        return fail(*parent + ": " + made.error().text());
      }
    }
    auto reader = archive->open_entry(i, pw);
    if (!reader) return fail(std::string(info.name) + ": " + reader.error().reason);
    auto out = platform::create_for_write(path);
    if (!out) return fail(path + ": " + out.error().text());
    for (;;) {
      auto n = reader->read(buf);
      if (!n) return fail(std::string(info.name) + ": " + n.error().reason);
      if (*n == 0) break;
      if (auto written = out->write_all(std::span(buf).first(*n)); !written) {
        return fail(path + ": " + written.error().text());
      }
    }
    if (auto closed = out->close(); !closed) return fail(path + ": " + closed.error().text());
  }
  return 0;
}
