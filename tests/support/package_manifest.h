// The manifest scripts/publish writes for a package, made here from the package itself with
// the project's own reader, for tests that publish a package with its manifest.
#ifndef VELMORA_TESTS_SUPPORT_PACKAGE_MANIFEST_H_
#define VELMORA_TESTS_SUPPORT_PACKAGE_MANIFEST_H_

#include <string>

#include "delta/manifest.h"

namespace test_env {

/// Every entry of the package at `package_path`, in the package's order, with its
/// plaintext's size and hash (read with `password`), bound to the package's size and hash.
delta::Manifest manifest_of(const std::string& package_path, const std::string& password);

}  // namespace test_env

#endif  // VELMORA_TESTS_SUPPORT_PACKAGE_MANIFEST_H_
