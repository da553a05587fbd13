#include "platform/path.h"

namespace platform {
namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the root of a path: "C:\", "C:", "\\server\share\", "\", "/".
size_t root_length(std::string_view p, PathStyle style) {
  if (style == PathStyle::Posix) return (!p.empty() && p[0] == '/') ? 1 : 0;
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':')
    return (p.size() >= 3 && is_separator(p[2], style)) ? 3 : 2;
  if (p.size() >= 2 && is_separator(p[0], style) && is_separator(p[1], style)) {
    // UNC or device prefix: the root runs through the second component after the slashes.
    size_t i = 2;
    for (int part = 0; part < 2 && i < p.size(); ++part) {
      while (i < p.size() && !is_separator(p[i], style)) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  return (!p.empty() && is_separator(p[0], style)) ? 1 : 0;
}

// The path without trailing separators, but never shorter than its root.
std::string_view trim_trailing(std::string_view p, size_t root, PathStyle style) {
  while (p.size() > root && is_separator(p.back(), style)) p.remove_suffix(1);
  return p;
}

}  // namespace

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char preferred_separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

std::optional<std::string> parent_path(std::string_view path, PathStyle style) {
  size_t root = root_length(path, style);
  std::string_view p = trim_trailing(path, root, style);
  if (p.size() <= root) return std::nullopt;
  size_t i = p.size();
  while (i > root && !is_separator(p[i - 1], style)) --i;
  std::string_view parent = trim_trailing(p.substr(0, i), root, style);
  return std::string(parent);
}

std::optional<std::string> file_name(std::string_view path, PathStyle style) {
  size_t root = root_length(path, style);
  std::string_view p = trim_trailing(path, root, style);
  if (p.size() <= root) return std::nullopt;
  size_t i = p.size();
  while (i > root && !is_separator(p[i - 1], style)) --i;
  std::string_view name = p.substr(i);
  if (name == "..") return std::nullopt;
  return std::string(name);
}

std::string join_path(std::string_view dir, std::string_view name, PathStyle style) {
  std::string out(dir);
  if (!out.empty() && !is_separator(out.back(), style) &&
      !(style == PathStyle::Windows && out.size() == 2 && out[1] == ':'))
    out.push_back(preferred_separator(style));
  out.append(name);
  return out;
}

std::string with_extension(std::string_view path, std::string_view extension,
                           PathStyle style) {
  size_t name_start = path.size();
  while (name_start > 0 && !is_separator(path[name_start - 1], style)) --name_start;
  std::string_view name = path.substr(name_start);
  size_t dot = name.rfind('.');
  std::string out;
  if (dot == std::string_view::npos || dot == 0) {
    out.assign(path);
  } else {
    out.assign(path.substr(0, name_start + dot));
  }
  out.push_back('.');
  out.append(extension);
  return out;
}

}  // namespace platform
