#include "platform/console.h"

namespace console {
namespace {
Sink* g_sink = nullptr;
}  // namespace

Sink* set_sink(Sink* sink) {
  Sink* previous = g_sink;
  g_sink = sink;
  return previous;
}

void write(Stream stream, std::string_view text) {
  if (g_sink) {
    g_sink->write(stream, text);
    return;
  }
  detail::write_native(stream, text);
}

Encoding choose_encoding(bool is_console, unsigned output_code_page) {
  return is_console && output_code_page != 65001 ? Encoding::Utf16Console : Encoding::Utf8Bytes;
}

}  // namespace console
