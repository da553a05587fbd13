#include "platform/path.h"

#include <vector>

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

bool win_sep(char c) { return c == '/' || c == '\\'; }

// Characters of the UTF-16 form of UTF-8 text: one per sequence, two for those beyond the
// basic plane (a lead byte of F0 and up).
size_t utf16_length(std::string_view utf8) {
  size_t n = 0;
  for (char ch : utf8) {
    auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

// An absolute Windows path split into its root ("C:" or "\\server\share", without the
// separator after it) and the text below it; nullopt for any other path.
struct RootedPath {
  std::string root;
  std::string_view rest;
};
std::optional<RootedPath> split_absolute(std::string_view p) {
  if (p.size() >= 3 && is_drive_letter(p[0]) && p[1] == ':' && win_sep(p[2]))
    return RootedPath{std::string(p.substr(0, 2)), p.substr(3)};
  if (p.size() >= 2 && win_sep(p[0]) && win_sep(p[1])) {
    // \\server\share\rest: the share belongs to the root.
    size_t i = 2;
    while (i < p.size() && win_sep(p[i])) ++i;
    size_t server_end = i;
    while (server_end < p.size() && !win_sep(p[server_end])) ++server_end;
    size_t share = server_end;
    while (share < p.size() && win_sep(p[share])) ++share;
    size_t share_end = share;
    while (share_end < p.size() && !win_sep(p[share_end])) ++share_end;
    if (server_end == i || share_end == share) return std::nullopt;
    std::string root = "\\\\";
    root.append(p.substr(i, server_end - i)).push_back('\\');
    root.append(p.substr(share, share_end - share));
    return RootedPath{root, p.substr(share_end)};
  }
  return std::nullopt;
}

bool in_device_form(std::string_view p) {
  return p.size() >= 4 && win_sep(p[0]) && (win_sep(p[1]) || p[1] == '?') &&
         (p[2] == '?' || p[2] == '.') && win_sep(p[3]);
}

// The components below the root, as Windows resolves them.
void append_components(std::vector<std::string_view>& parts, std::string_view rest) {
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !win_sep(rest[end])) ++end;
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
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

std::string long_path_form(std::string_view path, std::string_view current_dir) {
  if (path.empty() || in_device_form(path)) return std::string(path);
  std::string root;
  std::vector<std::string_view> parts;
  std::string unc_base;  // the current folder taken out of its long form, when it is a share
  if (auto rooted = split_absolute(path)) {
    root = rooted->root;
    append_components(parts, rooted->rest);
  } else {
    if (path.size() >= 2 && path[1] == ':') return std::string(path);  // "D:x"
    std::string_view base = current_dir;
    if (base.starts_with("\\\\?\\UNC\\")) {
      unc_base = "\\\\" + std::string(base.substr(8));
      base = unc_base;
    } else if (base.starts_with("\\\\?\\")) {
      base.remove_prefix(4);
    }
    auto cwd = split_absolute(base);
    if (!cwd) return std::string(path);
    root = cwd->root;
    // "\x" starts at the root of the current folder's drive or share.
    if (!win_sep(path[0])) append_components(parts, cwd->rest);
    append_components(parts, path);
  }

  std::string full = root;
  for (std::string_view part : parts) full.append("\\").append(part);
  if (parts.empty()) full.push_back('\\');
  if (utf16_length(full) < kLongPathFrom) return std::string(path);
  if (full.starts_with("\\\\")) return "\\\\?\\UNC\\" + full.substr(2);
  return "\\\\?\\" + full;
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
