#include "driver/leftover_package.h"

#include "platform/console.h"
#include "platform/fs.h"
#include "run/package_name.h"
#include "util/format.h"

namespace driver {

run::StepResult<> check_leftover_package(const run::RunContext& ctx,
                                         const run::UpdaterSettings& settings) {
  // The name is about to be deleted: nothing but a package of ours may go.
  if (auto named = run::check_package_name(ctx.app_name, ctx, settings); !named) return named;
  bool archive_there = platform::path_exists(ctx.app_name);
  bool internal_there = platform::path_exists("./" + settings.internal_folder);
  if (!(archive_there && internal_there)) {
    // "proceder" (sic): the text users know, pinned by the tests.
    platform::console::out(util::format(
        "El archivo {} no existe previamente. Se proceder a descargarlo.\n", ctx.app_name));
    return {};
  }
  if (auto removed = platform::remove_file(ctx.app_name); !removed) {
    std::string error = removed.error().text();
    return run::fail_to_error_mode(
        util::format("Error al borrar el archivo existente {}: {}", ctx.app_name, error),
        util::format("Error al borrar el archivo existente: {}", error));
  }
  platform::console::out(util::format("Archivo existente {} borrado.\n", ctx.app_name));
  return {};
}

}  // namespace driver
