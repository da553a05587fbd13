// What the steps of one run share: the record of the run, and (run/stop.h) how a step tells
// the driver what comes next.
#ifndef VELMORA_RUN_RUN_CONTEXT_H_
#define VELMORA_RUN_RUN_CONTEXT_H_

#include <string>
#include <utility>

#include "run/settings.h"
#include "run/stop.h"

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
  // The pending failure: set by failures that should not stop the installation. The last
  // one wins and nothing clears the flag once set.
  bool error_flag = false;
  std::string error_message;

  void set_pending_failure(std::string message) {
    error_flag = true;
    error_message = std::move(message);
  }
};

/// How the process ends, handed back to main: only main ends the process.
struct RunEnd {
  int exit_status = 0;
};

}  // namespace run

#endif  // VELMORA_RUN_RUN_CONTEXT_H_
