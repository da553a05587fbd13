/*
 * Decides whether a stop moves the run on to its next source, and words the failures of sources
 * given up.
 */
#include "driver/failover.h"

#include "platform/console.h"
#include "util/format.h"

namespace driver {

bool is_source_failure(const run::Stop& stop) {
  // Tested before the kind, because a local failure can carry the same kinds as a source's.
  if (stop.local) return false;
  return stop.kind == run::Stop::Kind::LaunchInErrorMode ||
         stop.kind == run::Stop::Kind::SkipInstallation;
}

std::string given_up_line(const GivenUp& given_up) {
  return util::format("Fuente {} descartada: {}", given_up.source, given_up.why);
}

std::string every_source_failed_text(const std::vector<GivenUp>& all) {
  std::string text = "Ninguna fuente sirvio la actualizacion:";
  // The line feed goes before each entry, so the text ends without one.
  for (const GivenUp& given_up : all) text += "\n" + given_up.source + ": " + given_up.why;
  return text;
}

void print_given_up(const GivenUp& given_up) {
  platform::console::err(given_up_line(given_up) + "\n");
}

}  // namespace driver
