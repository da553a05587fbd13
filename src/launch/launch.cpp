#include "launch/launch.h"

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "util/format.h"

namespace launch {

run::RunEnd launch_application(std::optional<std::string> failure, const std::string& exe_path,
                               const run::UpdaterSettings& settings) {
  if (!platform::path_exists(exe_path)) {
    platform::console::err(
        util::format("Error grave: No se encuentra el fichero ejecutable: {}\n", exe_path));
    return run::RunEnd{1, "no se encuentra el ejecutable de la aplicación"};
  }

  // The support folder is hidden on every launch; whether attrib succeeds does not matter,
  // only that it could be started at all.
  auto hidden = platform::run_system_program("attrib", {"+h", settings.internal_folder});
  if (!hidden) {
    platform::console::err(util::format("Error al ejecutar el comando attrib +h {}: {}\n",
                                        settings.internal_folder, hidden.error().text()));
    return run::RunEnd{101, "no se pudo ejecutar attrib: " + hidden.error().text()};
  }

  if (!failure) {
    platform::console::out(util::format("🚀 Ejecutando: {}\n", exe_path));
    // A failed start is not examined: the user sees the application appear or not.
    if (exe_path.find('%') != std::string::npos) {
      // cmd expands %NAME% on its command line and has no escape for "%": a folder such as
      // "Ventas %OS% 2024" would reach it as "Ventas Windows_NT 2024". Such a path is
      // started directly, as the error-mode start does (a lone "%", as in "Tools 100%",
      // goes this way too: nothing is lost by it).
      (void)platform::spawn_detached(exe_path, {}, /*system_program=*/false);
    } else {
      (void)platform::spawn_through_cmd(exe_path);
    }
    return run::RunEnd{0, "la aplicación se inició en modo normal"};
  }

  // The message may quote a server's reply or a name from its listing: the application gets
  // it printable, as the console does, with no control character for it to trip over. Its
  // line ends stay: a text of several lines (every source that failed, one to a line) reads
  // as it was written.
  std::string error_message;
  for (size_t from = 0;;) {
    size_t end = failure->find('\n', from);
    error_message += platform::printable(std::string_view(*failure).substr(from, end - from));
    if (end == std::string::npos) break;
    error_message += '\n';
    from = end + 1;
  }
  // "finaliz" (sic): the text users know, pinned by the tests.
  platform::console::err(
      util::format("El proceso finaliz con errores. Motivo: {}\n", error_message));
  platform::console::out(util::format("Ejecutando con error: {}\n", exe_path));
  (void)platform::spawn_detached(exe_path, {"-no", error_message}, /*system_program=*/false);
  return run::RunEnd{1, "la aplicación se inició en modo error: " + platform::printable(*failure)};
}

}  // namespace launch
