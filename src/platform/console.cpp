/*
 * Makes each message printable once, then gives that same text to the copy and to either the sink
 * or the real stream.
 */
#include "platform/console.h"

#include "platform/unicode.h"

namespace platform::console {
namespace {
// Neither object is owned; whoever installs one keeps it alive until it is replaced.
Sink* g_sink = nullptr;
Copy* g_copy = nullptr;
}  // namespace

Sink* set_sink(Sink* sink) {
  Sink* previous = g_sink;
  g_sink = sink;
  return previous;
}

Copy* set_copy(Copy* copy) {
  Copy* previous = g_copy;
  g_copy = copy;
  return previous;
}

std::string shown_on_console(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    // Split at line ends first, because printable would replace them. "a\n" gives "a", the line
    // end, then an empty last piece.
    size_t end = text.find('\n');
    out += platform::printable(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

void write(Stream stream, std::string_view text) {
  std::string shown = shown_on_console(text);
  if (g_copy) g_copy->copy(stream, shown);
  if (g_sink) {
    g_sink->write(stream, shown);
    return;
  }
  detail::write_native(stream, shown);
}

void note(std::string_view text) {
  // Without a copy installed the text is dropped.
  if (g_copy) g_copy->copy(Stream::Out, shown_on_console(text));
}

Encoding choose_encoding(bool is_console, unsigned output_code_page) {
  return is_console && output_code_page != 65001 ? Encoding::Utf16Console : Encoding::Utf8Bytes;
}

}  // namespace platform::console
