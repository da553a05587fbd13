/*
 * Converts between a folder on disk and a Tree, a map from relative path to content, so that tests
 * can create and compare whole folders. Folder keys end in "/" and have empty content.
 */
#include "tests/support/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/test_env.h"

namespace test_env {
namespace {

// ASSERT_TRUE needs a void function, so the result is built in `tree`. A failure leaves only the
// current call, and the tree stays partial.
void read_into(const std::string& dir, const std::string& prefix, Tree& tree,
               bool links_as_is = false) {
  auto entries = platform::list_dir(dir);
  ASSERT_TRUE(entries.has_value()) << dir;
  for (const auto& name : *entries) {
    ASSERT_TRUE(name.has_value()) << dir;
    std::string path = platform::join_path(dir, *name);
    // Checked before anything else, so a link to a folder is recorded but not entered.
    if (links_as_is && platform::entry_kind(path) == platform::FileKind::Link) {
      tree[prefix + *name] = kLinkContent;
      continue;
    }
    auto info = platform::stat_path(path);
    ASSERT_TRUE(info.has_value()) << path;
    if (info->kind == platform::FileKind::Directory) {
      tree[prefix + *name + "/"] = "";
      read_into(path, prefix + *name + "/", tree, links_as_is);
    } else {
      tree[prefix + *name] = read_file(path);
    }
  }
}

}  // namespace

void make_tree(const std::string& root, const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    std::string path = platform::join_path(root, rel);
    if (rel.ends_with("/")) {
      EXPECT_TRUE(platform::create_dirs(path).has_value()) << path;
      continue;
    }
    // Parents need no entry of their own: "a/b.txt" creates "a" first.
    if (auto parent = platform::parent_path(path); parent && !parent->empty()) {
      EXPECT_TRUE(platform::create_dirs(*parent).has_value()) << path;
    }
    write_file(path, content);
  }
}

Tree read_tree(const std::string& root) {
  Tree tree;
  read_into(root, "", tree);
  return tree;
}

Tree read_tree_as_is(const std::string& root) {
  Tree tree;
  read_into(root, "", tree, true);
  return tree;
}

bool make_symlink(const std::string& target, const std::string& link, bool to_folder) {
  std::error_code error;
  // Windows distinguishes links to folders from links to files. The error_code overloads turn a
  // refusal into false instead of an exception.
  if (to_folder)
    std::filesystem::create_directory_symlink(target, link, error);
  else
    std::filesystem::create_symlink(target, link, error);
  return !error && platform::entry_kind(link) == platform::FileKind::Link;
}

}  // namespace test_env
