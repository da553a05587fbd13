// What the steps of one run share: the record of the run, and (run/stop.h) how a step tells
// the driver what comes next.
#ifndef VELMORA_RUN_RUN_CONTEXT_H_
#define VELMORA_RUN_RUN_CONTEXT_H_

#include <optional>
#include <string>
#include <utility>

#include "run/settings.h"
#include "run/stop.h"

namespace run {

/// The record of one run, owned by the driver and passed by reference to every step.
struct RunContext {
  std::string app_name;      // the application name, lower-cased
  std::string exe_path;      // what the launch starts
  std::string updater_file;  // the updater's own file name, which no package may take
  std::string server_folder;
  std::string package_name;
  // The pending failure: set by failures that do not stop the installation (a whole package
  // whose transfer ended badly, a refused QUIT). The later one replaces the earlier; the
  // driver's text_for_application decides whether the application gets it or a stop's text.
  std::optional<std::string> pending_failure;

  void set_pending_failure(std::string message) { pending_failure = std::move(message); }

  /// The application name up to its first ".": the server folder and the executable's stem.
  std::string base_name() const { return app_name.substr(0, app_name.find('.')); }
  /// The application's executable: base_name() + ".exe".
  std::string exe_name() const { return base_name() + ".exe"; }
};

/// How the process ends, handed back to main: only main ends the process.
struct RunEnd {
  int exit_status = 0;
  /// How the run ended, in words, for the last line of the run's log.
  std::string outcome;
};

}  // namespace run

#endif  // VELMORA_RUN_RUN_CONTEXT_H_
