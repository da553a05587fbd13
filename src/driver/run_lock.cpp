#include "driver/run_lock.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/console.h"
#include "util/format.h"

namespace driver {

run::StepResult<LockTaken> take_run_lock(const run::UpdaterSettings& settings) {
  const std::chrono::milliseconds limit = std::chrono::seconds(settings.lock_wait_secs);
  const std::chrono::milliseconds poll(settings.lock_poll_ms > 0 ? settings.lock_poll_ms : 1);
  // The wait is counted in the pauses it asked for, so that it ends after the same number
  // of tries however the system schedules them.
  std::chrono::milliseconds waited(0);
  for (;;) {
    auto tried = platform::try_lock_file(settings.lock_file);
    if (!tried)
      return run::fail_to_error_mode(util::format("No se pudo abrir el archivo de bloqueo {}: {}",
                                                  settings.lock_file, tried.error().text()));
    if (*tried) return LockTaken{std::move(**tried), waited.count() > 0};
    if (waited >= limit)
      return run::fail_to_error_mode(util::format(
          "Otra copia del actualizador sigue trabajando en esta carpeta tras {} segundos de "
          "espera; se inicia la aplicación sin actualizar",
          settings.lock_wait_secs));
    if (waited.count() == 0)
      platform::console::out(
          "🔒 Otra copia del actualizador está trabajando en esta carpeta; se espera a que "
          "termine...\n");
    platform::sleep_for(poll);
    waited += poll;
  }
}

}  // namespace driver
