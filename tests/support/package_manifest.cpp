/*
 * Builds a manifest by reading a finished package twice: once as raw bytes for the package's own
 * size and hash, and once through the ZIP reader for its entries. Each file entry is decompressed
 * in pieces that feed both its size and its content hash, while folders get a name and a kind
 * only. Entries are appended in archive order.
 */
#include "tests/support/package_manifest.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "platform/fs.h"
#include "signing/minisign.h"
#include "tests/support/test_env.h"
#include "zip/archive.h"

namespace test_env {

namespace {

// The span only points into the string, so the string must outlive it.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

delta::Manifest manifest_of(const std::string& package_path, const std::string& password) {
  const std::string package = read_file(package_path);
  delta::Manifest manifest;
  manifest.package_size = package.size();
  signing::FileHasher package_hasher;
  package_hasher.update(bytes_of(package));
  manifest.package_hash = package_hasher.finish();
  auto file = platform::open_for_read(package_path);
  auto archive = zip::Archive::open(std::move(*file));
  EXPECT_TRUE(archive.has_value());
  // EXPECT_TRUE does not end the function, so the loop tests the archive again; one that did not
  // open gives a manifest without entries.
  for (size_t i = 0; archive && i < archive->entry_count(); ++i) {
    zip::EntryInfo info = archive->entry(i);
    delta::ManifestEntry entry;
    entry.name = std::string(info.name);
    if (info.is_dir) {
      entry.kind = delta::EntryKind::Folder;
      // A ZIP folder name ends in a slash, which the manifest leaves out: "data/maps/" becomes
      // "data/maps".
      entry.name.pop_back();
    } else {
      auto reader = archive->open_entry(i, bytes_of(password));
      EXPECT_TRUE(reader.has_value());
      signing::ContentHasher hasher;
      std::vector<uint8_t> buf(4096);
      for (auto n = reader->read(buf); n && *n > 0; n = reader->read(buf)) {
        hasher.update(std::span(buf).first(*n));
        entry.size += *n;
      }
      entry.hash = hasher.finish();
    }
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

}  // namespace test_env
