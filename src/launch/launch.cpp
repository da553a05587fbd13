#include "launch/launch.h"

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/format.h"

namespace launch {

RunEnd launch_application(bool error_flag, std::string error_message,
                          const std::string& exe_path, const UpdaterSettings& settings) {
  if (!platform::path_exists(exe_path)) {
    console::err(util::format("Error grave: No se encuentra el fichero ejecutable: {}\n", exe_path));
    return RunEnd{1};
  }

  // The support folder is hidden on every launch; whether attrib succeeds does not matter,
  // only that it could be started at all.
  auto hidden = platform::run_system_program("attrib", {"+h", settings.internal_folder});
  if (!hidden) {
    console::err(util::format("Error al ejecutar el comando attrib +h {}: {}\n",
                              settings.internal_folder, hidden.error().text()));
    return RunEnd{101};
  }

  if (!error_flag) {
    console::out(util::format("🚀 Ejecutando: {}\n", exe_path));
    // A failed start is not examined: the user sees the application appear or not.
    (void)platform::spawn_through_cmd(exe_path);
    return RunEnd{0};
  }

  // "finaliz" (sic): the text users know, pinned by the tests.
  console::err(util::format("El proceso finaliz con errores. Motivo: {}\n", error_message));
  console::out(util::format("Ejecutando con error: {}\n", exe_path));
  (void)platform::spawn_detached(exe_path, {"-no", error_message}, /*system_program=*/false);
  return RunEnd{1};
}

}  // namespace launch
