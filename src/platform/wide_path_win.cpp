#include "platform/wide_path.h"

#include <windows.h>

#include "platform/path.h"
#include "platform/unicode.h"

namespace platform {
namespace {

std::string current_folder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return to_utf8(buf);
}

}  // namespace

std::wstring to_wide_path(std::string_view path) {
  // Short absolute paths need no look at the current folder, and are the common case.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  bool relative = !(path.size() >= 2 && (path[1] == ':' || (sep(path[0]) && sep(path[1]))));
  if (!relative && path.size() < kLongPathFrom) return to_wide(path);
  return to_wide(long_path_form(path, relative ? current_folder() : std::string()));
}

}  // namespace platform
