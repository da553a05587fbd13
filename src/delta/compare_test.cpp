/*
 * Lays out small folder trees on disk, compares them with manifests computed in memory, and checks
 * which entries are wanted, why, and how many bytes they add up to. One tree describes both sides:
 * make_tree writes it out as the installed folder, and manifest_of turns it into the release's
 * manifest. A test then alters one side, runs compare_with_folder and has wanted() translate
 * indices into names for the expectation. The tests share only the constant kRelease; each
 * installation lives in its own scratch folder, so damage done in one case can't leak into the
 * next.
 */
#include "delta/compare.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/unicode.h"
#else
#include <unistd.h>
#endif

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace delta {
namespace {

using test_env::Tree;

// Uses the same hasher class as the comparison, so a manifest entry matches a file on disk when
// their bytes agree.
signing::ContentHash hash_of(const std::string& data) {
  signing::ContentHasher hasher;
  hasher.update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return hasher.finish();
}

// The manifest of a release laid out as `tree` (folders end in "/").
Manifest manifest_of(const Tree& tree) {
  Manifest m;
  m.package_size = 1;
  for (const auto& [name, content] : tree) {
    // The slash only marks a folder in the tree: "_internal/" becomes the entry "_internal" with
    // size 0 and an empty hash, so folders add nothing to the byte totals.
    if (name.ends_with('/'))
      m.entries.push_back({EntryKind::Folder, name.substr(0, name.size() - 1), 0, {}});
    else
      m.entries.push_back({EntryKind::File, name, content.size(), hash_of(content)});
  }
  return m;
}

// Each wanted entry's name and reason.
std::map<std::string, WantReason> wanted(const Manifest& m, const Comparison& c) {
  std::map<std::string, WantReason> out;
  // Keying by name drops the order of the wanted list. at() makes an index outside the manifest
  // throw instead of reading past the entries.
  for (const WantedEntry& w : c.wanted) out[m.entries.at(w.index).name] = w.reason;
  return out;
}

// Returns false where the system refuses to create the link, which lets the caller leave that
// check out instead of failing.
bool make_symlink(const std::string& target, const std::string& link, bool to_folder) {
#ifdef _WIN32
  DWORD flags = (to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // CreateSymbolicLinkW takes the link first and the target second, the reverse of symlink()
  // below.
  return CreateSymbolicLinkW(platform::to_wide(link).c_str(), platform::to_wide(target).c_str(),
                             flags) != 0 &&
         platform::is_link(link);
#else
  (void)to_folder;
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// The empty file matters: its size of 0 already matches, so it still goes on to be hashed, over no
// bytes at all.
const Tree kRelease = {
    {"tarvion.exe", std::string(4000, 'e')},
    {"_internal/", ""},
    {"_internal/base.dll", std::string(3000, 'b')},
    {"_internal/data/", ""},
    {"_internal/data/es.txt", "hola"},
    {"_internal/data/vacío.bin", ""},
    {"léame.txt", "léame"},
};

TEST(Compare, AnInstallEqualToTheReleaseWantsNothing) {
  test_env::ScratchDir dir;
  test_env::make_tree(dir.path(), kRelease);
  // Files that the release does not list stay out of the comparison.
  test_env::make_tree(dir.path(), {{"_internal/user.cfg", "x"}, {"logs/", ""}});
  const Manifest m = manifest_of(kRelease);
  Comparison c = compare_with_folder(m, dir.path());
  EXPECT_TRUE(c.wanted.empty());
  EXPECT_EQ(c.wanted_bytes, 0u);
  EXPECT_FALSE(c.take_full_download);
}

TEST(Compare, WantsWhatDiffers) {
  struct Case {
    const char* what;
    // Laid over a copy of kRelease, so a change can replace or add an entry but not remove one.
    Tree release_changes;  // the new release: these files differ from the installed ones
    // Null leaves the folder as installed. The table's lambdas capture nothing, which is what lets
    // them convert to this plain function pointer.
    void (*user)(const std::string& root);  // what happened to the installed folder
    // Compared as a whole map, so an entry wanted without being listed here fails the case too.
    std::map<std::string, WantReason> expected;
  };
  using R = WantReason;
  const Case cases[] = {
      {"one file changed, same size", {{"_internal/base.dll", std::string(3000, 'c')}}, nullptr,
       {{"_internal/base.dll", R::HashDiffers}}},
      {"one file changed, other size", {{"_internal/data/es.txt", "hola!"}}, nullptr,
       {{"_internal/data/es.txt", R::SizeDiffers}}},
      {"an entry new in the release", {{"_internal/nuevo.dll", "n"}}, nullptr,
       {{"_internal/nuevo.dll", R::Missing}}},
      {"a new folder", {{"plugins/", ""}, {"plugins/p.dll", "p"}}, nullptr,
       {{"plugins", R::Missing}, {"plugins/p.dll", R::Missing}}},
      {"deleted by the user", {},
       [](const std::string& root) { (void)platform::remove_file(root + "/léame.txt"); },
       {{"léame.txt", R::Missing}}},
      {"edited by the user, same size", {},
       [](const std::string& root) { test_env::write_file(root + "/_internal/data/es.txt", "HOLA"); },
       {{"_internal/data/es.txt", R::HashDiffers}}},
      {"edited by the user, other size", {},
       [](const std::string& root) { test_env::write_file(root + "/tarvion.exe", "short"); },
       {{"tarvion.exe", R::SizeDiffers}}},
      {"an empty file made non-empty", {},
       [](const std::string& root) { test_env::write_file(root + "/_internal/data/vacío.bin", "x"); },
       {{"_internal/data/vacío.bin", R::SizeDiffers}}},
      {"a folder where a file belongs", {},
       [](const std::string& root) {
         (void)platform::remove_file(root + "/léame.txt");
         (void)platform::create_dirs(root + "/léame.txt");
       },
       {{"léame.txt", R::NotAFile}}},
      {"a file where a folder belongs", {},
       [](const std::string& root) {
         (void)platform::remove_tree(root + "/_internal/data");
         // FolderCheck::parents meets this file on the way to es.txt and vacío.bin and reports
         // both as NotAFile. With the folder gone altogether, as in the next case, they are
         // Missing.
         test_env::write_file(root + "/_internal/data", "x");
       },
       {{"_internal/data", R::NotAFolder},
        {"_internal/data/es.txt", R::NotAFile},
        {"_internal/data/vacío.bin", R::NotAFile}}},
      {"a folder removed", {},
       [](const std::string& root) { (void)platform::remove_tree(root + "/_internal/data"); },
       {{"_internal/data", R::Missing},
        {"_internal/data/es.txt", R::Missing},
        {"_internal/data/vacío.bin", R::Missing}}},
  };
  for (const Case& c : cases) {
    test_env::ScratchDir dir;
    test_env::make_tree(dir.path(), kRelease);
    if (c.user) c.user(dir.path());
    Tree release = kRelease;
    for (const auto& [name, content] : c.release_changes) release[name] = content;
    const Manifest m = manifest_of(release);
    Comparison result = compare_with_folder(m, dir.path());
    EXPECT_EQ(wanted(m, result), c.expected) << c.what;
    // Added up again from the indices as a cross-check: with "_internal/data" removed, the folder
    // gives 0, es.txt 4 and vacío.bin 0, so 4 bytes.
    uint64_t bytes = 0;
    for (const WantedEntry& w : result.wanted) bytes += m.entries[w.index].size;
    EXPECT_EQ(result.wanted_bytes, bytes) << c.what;
  }
}

TEST(Compare, NeverFollowsLinks) {
  // A link to an identical file, and a link to an identical folder: the installation
  // replaces links, so what stands behind them is not the installed file.
  test_env::ScratchDir outside;
  test_env::make_tree(outside.path(), kRelease);
  const Manifest m = manifest_of(kRelease);
  using R = WantReason;
  // Set once either kind of link could be made; the test is skipped only when both attempts
  // failed.
  bool any = false;
  {
    test_env::ScratchDir dir;
    test_env::make_tree(dir.path(), kRelease);
    (void)platform::remove_file(dir / "léame.txt");
    if (make_symlink(outside / "léame.txt", dir / "léame.txt", false)) {
      any = true;
      EXPECT_EQ(wanted(m, compare_with_folder(m, dir.path())),
                (std::map<std::string, WantReason>{{"léame.txt", R::NotAFile}}));
    }
  }
  {
    test_env::ScratchDir dir;
    test_env::make_tree(dir.path(), kRelease);
    (void)platform::remove_tree(dir / "_internal");
    // The real folder has to be gone first, since a link can't be created over an existing name.
    if (make_symlink(outside / "_internal", dir / "_internal", true)) {
      any = true;
      // Only "_internal" is a link, yet everything below it is wanted: parents() stops at that
      // first component and answers according to the entry's kind, NotAFolder for data and
      // NotAFile for the files.
      EXPECT_EQ(wanted(m, compare_with_folder(m, dir.path())),
                (std::map<std::string, WantReason>{{"_internal", R::NotAFolder},
                                                   {"_internal/base.dll", R::NotAFile},
                                                   {"_internal/data", R::NotAFolder},
                                                   {"_internal/data/es.txt", R::NotAFile},
                                                   {"_internal/data/vacío.bin", R::NotAFile}}));
    }
  }
  if (!any) GTEST_SKIP() << "no symbolic links here";
}

TEST(Compare, TakesTheFullDownloadOverHalfThePackage) {
  // 100 bytes of plaintext: wanting more than 50 of them means the whole package.
  const Tree release = {{"a", std::string(50, 'a')}, {"b", std::string(49, 'b')}, {"c", "c"}};
  const Manifest m = manifest_of(release);
  struct Case {
    std::vector<std::string> deleted;
    uint64_t bytes;
    bool full;
  };
  // The comparison is strict: 50 * 100 > 100 * 50 is false, so half the package is still fetched
  // by file, while 51 * 100 = 5100 exceeds 5000.
  for (const auto& [deleted, bytes, full] : {Case{{}, 0, false}, Case{{"a"}, 50, false},
                                             Case{{"b", "c"}, 50, false},
                                             Case{{"a", "c"}, 51, true},
                                             Case{{"a", "b", "c"}, 100, true}}) {
    test_env::ScratchDir dir;
    test_env::make_tree(dir.path(), release);
    for (const std::string& name : deleted) (void)platform::remove_file(dir / name);
    Comparison c = compare_with_folder(m, dir.path());
    EXPECT_EQ(c.wanted_bytes, bytes);
    EXPECT_EQ(c.take_full_download, full) << bytes;
  }
}

TEST(Compare, LooksNamesUpAsTheSystemDoes) {
  test_env::ScratchDir dir;
  test_env::make_tree(dir.path(), {{"TARVION.EXE", "exe"}, {"_Internal/", ""},
                                   {"_Internal/Base.DLL", "dll"}});
  const Manifest m = manifest_of(
      {{"tarvion.exe", "exe"}, {"_internal/", ""}, {"_internal/base.dll", "dll"}});
  Comparison c = compare_with_folder(m, dir.path());
#ifdef _WIN32
  // Windows finds a file in any letter case: the installed files are the release's.
  EXPECT_TRUE(c.wanted.empty());
#else
  // Where case counts, none of the three names exists; base.dll is already Missing because its
  // parent folder is.
  EXPECT_EQ(c.wanted.size(), 3u);
#endif
}

TEST(Compare, AFolderNamedRelativeOrAbsoluteAlike) {
  test_env::ScratchDir dir(true);
  // Written through "." but also looked up through dir.path() below, so the test needs the scratch
  // folder to be the working folder.
  test_env::make_tree(".", kRelease);
  const Manifest m = manifest_of(kRelease);
  EXPECT_TRUE(compare_with_folder(m, ".").wanted.empty());
  // An empty folder name must mean the working folder; joining it to an entry name as a path from
  // the root would make everything wanted.
  EXPECT_TRUE(compare_with_folder(m, "").wanted.empty());
  EXPECT_TRUE(compare_with_folder(m, dir.path()).wanted.empty());
}

}  // namespace
}  // namespace delta
