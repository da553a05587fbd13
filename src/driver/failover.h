// The sources of a run tried in order: a source that fails is given up for this run with one
// line naming it and why, and the next is tried; only when every source has failed does the
// run have nothing to install, and its message then names each source with its reason.
#ifndef VELMORA_DRIVER_FAILOVER_H_
#define VELMORA_DRIVER_FAILOVER_H_

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "run/sources.h"
#include "run/stop.h"

namespace driver {

/// A source given up, and why (in the run's words: the step's own message).
struct GivenUp {
  std::string source;  // source_text()
  std::string why;
};

/// Whether a stop is the source's doing, so that the next source is worth trying: it could not
/// be reached, refused, broke a bound, or sent what does not check out (both kinds that launch
/// with the failure's text). Stops that say the run is done (up to date, not yet, the
/// updater restarted) and failures of the working folder are the run's, whatever the source.
bool is_source_failure(const run::Stop& stop);

/// The line printed when a source is given up.
std::string given_up_line(const GivenUp& given_up);

/// The error-mode text when every source failed: one line per source.
std::string every_source_failed_text(const std::vector<GivenUp>& all);

/// Tries each source with `attempt` until one gives a value. Prints given_up_line() for each
/// failure as it happens (to standard error).
template <typename T>
std::expected<T, std::vector<GivenUp>> first_source_that_serves(
    const std::vector<run::Source>& sources,
    const std::function<std::expected<T, std::string>(const run::Source&)>& attempt);

/// Prints one line on standard error (kept out of the template, away from the console).
void print_given_up(const GivenUp& given_up);

template <typename T>
std::expected<T, std::vector<GivenUp>> first_source_that_serves(
    const std::vector<run::Source>& sources,
    const std::function<std::expected<T, std::string>(const run::Source&)>& attempt) {
  std::vector<GivenUp> failures;
  for (const run::Source& source : sources) {
    auto served = attempt(source);
    if (served) return std::move(*served);
    failures.push_back(GivenUp{run::source_text(source), std::move(served.error())});
    print_given_up(failures.back());
  }
  return std::unexpected(std::move(failures));
}

}  // namespace driver

#endif  // VELMORA_DRIVER_FAILOVER_H_
