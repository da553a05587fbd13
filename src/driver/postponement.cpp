#include "driver/postponement.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "util/format.h"

namespace driver {

namespace {

// An old marker, or one whose age cannot be trusted, is cleared so the run updates as usual.
// A marker that will not go (in use, a folder of that name) is reported and left for the next
// run to try again; the update goes ahead all the same.
void remove_old_marker(const run::UpdaterSettings& settings) {
  if (auto removed = platform::remove_file(settings.marker_file); removed) {
    platform::console::out(
        util::format("Marcador de posposicion antiguo eliminado: {}\n", settings.marker_file));
  } else {
    platform::console::err(util::format("No se pudo eliminar el marcador de posposicion {}: {}\n",
                                        settings.marker_file, removed.error().text()));
  }
}

}  // namespace

run::StepResult<> check_postponement(const run::UpdaterSettings& settings) {
  // Any entry of that name counts, a folder too: only its date matters, never its content.
  if (!platform::path_exists(settings.marker_file)) return {};

  auto info = platform::stat_path(settings.marker_file);
  if (!info) {
    remove_old_marker(settings);
    return {};
  }
  auto now = platform::now();
  // A date in the future (a clock set back, a copied file) would postpone for ever; treat
  // it as old instead.
  if (info->modified > now) {
    remove_old_marker(settings);
    return {};
  }
  // Whole seconds, fractions dropped: a marker 86399.9 s old still postpones.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - info->modified);
  if (age.count() < settings.postpone_secs) {
    platform::console::out(
        util::format("Actualizacion pospuesta: se volvera a intentar pasada 24 horas desde {}.\n",
                     settings.marker_file));
    return run::stop(run::Stop::Kind::NotYet, "actualización pospuesta");
  }
  remove_old_marker(settings);
  return {};
}

void write_postponement_marker(const run::UpdaterSettings& settings) {
  // Writing it again restarts the period: the file's modification time is what counts.
  if (auto written = platform::write_file(settings.marker_file, settings.marker_text); written) {
    platform::console::out("⏰ Marcador de posposición creado para reintentar en 24 horas\n");
  } else {
    platform::console::err(util::format("⚠️ No se pudo crear marcador de posposición: {}\n",
                                        written.error().text()));
  }
}

}  // namespace driver
