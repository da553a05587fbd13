#include "install/availability.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "util/format.h"

namespace install {

namespace {

enum class Probe { Readable, NotYet };

// One probe. Both handles share every access, so the probe never stands in the way of the
// program that is still busy with the file; both are closed before the caller pauses.
std::expected<Probe, std::string> probe(const std::string& path) {
  auto first = platform::open_for_read(path);
  if (!first) {
    if (platform::is_permission_denied(first.error())) return Probe::NotYet;
    return std::unexpected(
        util::format("No se puede acceder al archivo: {}", first.error().text()));
  }
  // A second, independent open must work too: a writer that has just let go may still be
  // holding the file through another handle.
  auto second = platform::open_for_read(path);
  if (!second) return Probe::NotYet;
  std::array<uint8_t, 4> head{};
  size_t got = 0;
  while (got < head.size()) {
    auto n = second->read(std::span(head).subspan(got));  // interrupted reads are retried
    if (!n || *n == 0) return Probe::NotYet;
    got += *n;
  }
  return Probe::Readable;
}

// The whole wait the probes make, in seconds, as the message shows it: "5", or "0.06" when
// the settings make it no whole number.
std::string wait_seconds_text(const run::UpdaterSettings& settings) {
  int64_t ms = int64_t{settings.availability_probes} * settings.availability_pause_ms;
  std::string text = std::to_string(ms / 1000);
  if (int64_t rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace

std::expected<void, std::string> wait_until_available(const std::string& path,
                                                      const run::UpdaterSettings& settings) {
  for (int made = 0; made < settings.availability_probes;) {
    auto result = probe(path);
    if (!result) return std::unexpected(result.error());
    if (*result == Probe::Readable) return {};
    ++made;
    platform::sleep_for(std::chrono::milliseconds(settings.availability_pause_ms));
  }
  return std::unexpected(util::format("El archivo {} no está disponible después de {} segundos",
                                      path, wait_seconds_text(settings)));
}

}  // namespace install
