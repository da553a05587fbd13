#include "driver/banner.h"

#include "platform/console.h"

namespace driver {

namespace {

// The maker's notice sits on line 4, framed like the title lines: a bar, twenty spaces, the
// notice, padding up to 60 characters, a bar.
constexpr const char* kMakerNotice = "(c) 2026 Velmora Software";

std::string notice_line() {
  std::string line = "║";
  line.append(20, ' ');
  line.append(kMakerNotice);  // ASCII only, so bytes and characters agree
  line.append(60 - 2 - 20 - std::char_traits<char>::length(kMakerNotice), ' ');
  line.append("║\n");
  return line;
}

}  // namespace

std::string banner_text() {
  std::string text;
  text += "╔══════════════════════════════════════════════════════════╗\n";
  text += "║           VELMORA_PULL - HERRAMIENTA DE TRANSFERENCIA      ║\n";
  text += "║                    Versión 1.1 - ORV                      ║\n";
  text += notice_line();
  text += "║               Descarga segura de archivos FTP v1.1            ║\n";
  text += "╚══════════════════════════════════════════════════════════╝\n";
  text += "\n";
  return text;
}

void show_banner() {
  // One write per line, like every other message.
  std::string text = banner_text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    platform::console::out(std::string_view(text).substr(start, end - start + 1));
    start = end + 1;
  }
}

}  // namespace driver
