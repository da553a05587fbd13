// One updater at a time per application folder.
//
// Two updaters in one folder undo each other's work: one's cleanup deletes the package the
// other has just downloaded, and one's start-up repair takes the other's live backup for
// the leftover of a cut move. So every run takes the folder's lock before it changes
// anything there, and holds it until it ends. A second run waits for the lock; once it has
// it, the first has just brought the application up to date, so it starts the application
// without updating.
#ifndef VELMORA_DRIVER_RUN_LOCK_H_
#define VELMORA_DRIVER_RUN_LOCK_H_

#include "platform/lock.h"
#include "run/run_context.h"

namespace driver {

/// The lock is ours. `waited`: another updater held it first.
struct LockTaken {
  platform::FileLock lock;
  bool waited = false;
};
/// Takes the lock file of the working folder, waiting up to `lock_wait_secs` while another
/// updater holds it (one line says so). Stops with an error-mode launch, the reason on
/// standard error, when the wait runs out or the lock file cannot be opened.
run::StepResult<LockTaken> take_run_lock(const run::UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_RUN_LOCK_H_
