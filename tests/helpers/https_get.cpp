// Fetches one file over HTTPS with the platform layer's client into a local file, under the
// run's default bounds, so that the client can be timed against curl on the same URL.
//
//   https_get HOST PORT PATH OUT
//
// Exit status 0 when the whole file arrived.
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/https.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    platform::console::err("usage: https_get HOST PORT PATH OUT\n");
    return 2;
  }
  auto file = platform::create_for_write(argv[4]);
  if (!file) {
    platform::console::err(std::string(argv[4]) + ": " + file.error().text() + "\n");
    return 1;
  }
  platform::https::Target target{argv[1], static_cast<uint16_t>(std::atoi(argv[2])), argv[3]};
  auto got = platform::https::get_file(
      target, platform::https::Limits{},
      [&](std::span<const uint8_t> bytes) { return file->write_all(bytes); });
  if (!got) {
    platform::console::err(platform::https::target_text(target) + ": " + got.error().text() +
                           "\n");
    return 1;
  }
  return 0;
}
