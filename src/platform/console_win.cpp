/*
 * Writes console text on Windows, either as UTF-16 through WriteConsoleW or as unchanged bytes
 * through WriteFile. The standard handle is looked up on every call, and choose_encoding picks the
 * path from the handle's kind and the output code page.
 */
#include <windows.h>

#include "platform/console.h"
#include "platform/unicode.h"

namespace platform::console {
namespace {

HANDLE handle_of(Stream stream) {
  return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console_handle(HANDLE h) {
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe, which is how redirected output is told from a
  // console.
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool is_terminal(Stream stream) { return is_console_handle(handle_of(stream)); }

bool enable_colors(Stream stream) {
  HANDLE h = handle_of(stream);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace detail {
void write_native(Stream stream, std::string_view text) {
  HANDLE h = handle_of(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  bool console = is_console_handle(h);
  if (choose_encoding(console, GetConsoleOutputCP()) == Encoding::Utf16Console) {
    std::wstring wide = platform::to_wide(text);
    const wchar_t* p = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD done = 0;
      // A call may write only part of the text, so the loop advances by done; stopping at zero
      // keeps it from spinning forever.
      if (!WriteConsoleW(h, p, left, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  const char* p = text.data();
  DWORD left = static_cast<DWORD>(text.size());
  while (left > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, left, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}
}  // namespace detail

}  // namespace platform::console
