// Folder trees for tests: build one from a table, and read one back for comparison.
#ifndef VELMORA_TESTS_SUPPORT_TREE_H_
#define VELMORA_TESTS_SUPPORT_TREE_H_

#include <map>
#include <string>

namespace test_env {

/// Relative path ("/" between components) to content; folders end in "/" and map to "".
using Tree = std::map<std::string, std::string>;

/// Creates the files and folders of `tree` under `root` (parents as needed).
void make_tree(const std::string& root, const Tree& tree);

/// Everything under `root`, at every depth; `root` itself is not included.
Tree read_tree(const std::string& root);

/// The same, with every link shown as itself rather than followed: "<name>" maps to
/// kLinkContent and nothing under it is read.
inline constexpr const char* kLinkContent = "(link)";
Tree read_tree_as_is(const std::string& root);

/// Makes `link` a symbolic link to `target` (a folder when `to_folder`), the way someone
/// else who may write in the folder would. False when the system cannot (Wine makes none).
bool make_symlink(const std::string& target, const std::string& link, bool to_folder);

}  // namespace test_env

#endif  // VELMORA_TESTS_SUPPORT_TREE_H_
