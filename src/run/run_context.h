// What the steps of one run share, and how a step tells the driver what comes next.
#ifndef VELMORA_RUN_RUN_CONTEXT_H_
#define VELMORA_RUN_RUN_CONTEXT_H_

#include <string>
#include <utility>
#include <variant>

#include "run/settings.h"

namespace run {

/// The record of one run, owned by the driver and passed by reference to every step.
struct RunContext {
  std::string app_name;      // the application name, lower-cased
  std::string base_name;     // app_name up to its first "."
  std::string exe_name;      // base_name + ".exe"
  std::string exe_path;      // what the launch starts
  std::string updater_file;  // the updater's own file name, which no package may take
  std::string server_folder;
  std::string package_name;
  // The package did not arrive whole, or its signature failed: it is removed unopened,
  // never extracted, and updating is not postponed.
  bool package_broken = false;
  // The package's signature as received, once it verified (recorded after the
  // installation).
  std::string package_signature;
  // The server's package is the installed one: no download, no installation.
  bool up_to_date = false;
  // The pending failure: set by failures that should not stop the installation. The last
  // one wins and nothing clears the flag once set.
  bool error_flag = false;
  std::string error_message;

  void set_pending_failure(std::string message) {
    error_flag = true;
    error_message = std::move(message);
  }
};

/// The step went well; the next one runs.
struct Proceed {};
/// The step cannot go on; it has written its own lines and the application is launched at
/// once in error mode with `text`.
struct Abort {
  std::string text;
};
/// The run ends without a launch; the entry point reports "Error: <description>".
struct Fatal {
  std::string description;
};
using StepOutcome = std::variant<Proceed, Abort, Fatal>;

/// How the process ends, handed back to main: only main ends the process.
struct RunEnd {
  int exit_status = 0;
};

}  // namespace run

#endif  // VELMORA_RUN_RUN_CONTEXT_H_
