// Message formatting with "{}" placeholders.
//
// Every console line of the updater is a fixed text with values put in place of "{}". The
// toolchain's C++ library has no <format> yet, so this small helper does the one thing needed:
// texts are inserted unchanged, whole numbers in decimal without grouping.
#ifndef VELMORA_UTIL_FORMAT_H_
#define VELMORA_UTIL_FORMAT_H_

#include <concepts>
#include <string>
#include <string_view>

namespace util {

inline void append_value(std::string& out, std::string_view v) { out.append(v); }
inline void append_value(std::string& out, const std::string& v) { out.append(v); }
inline void append_value(std::string& out, const char* v) { out.append(v); }
inline void append_value(std::string& out, char v) { out.push_back(v); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_value(std::string& out, T v) {
  out.append(std::to_string(v));
}

namespace detail {
inline void format_rest(std::string& out, std::string_view pattern) { out.append(pattern); }

template <typename T, typename... Rest>
void format_rest(std::string& out, std::string_view pattern, const T& value, const Rest&... rest) {
  size_t at = pattern.find("{}");
  if (at == std::string_view::npos) {  // more values than places: the extra ones are dropped
    out.append(pattern);
    return;
  }
  out.append(pattern.substr(0, at));
  append_value(out, value);
  format_rest(out, pattern.substr(at + 2), rest...);
}
}  // namespace detail

/// Replaces each "{}" of `pattern`, left to right, with the next value.
template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  detail::format_rest(out, pattern, args...);
  return out;
}

}  // namespace util

#endif  // VELMORA_UTIL_FORMAT_H_
