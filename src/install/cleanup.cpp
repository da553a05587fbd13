#include "install/cleanup.h"

#include "install/extraction.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "run/package_name.h"
#include "util/format.h"

namespace install {

void print_folder_listing(const std::string& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return;
  for (const auto& name : *entries) {
    if (!name) continue;
    std::string path = platform::join_path(folder, *name);
    auto info = platform::stat_path(path);  // follows links
    if (!info) continue;
    if (info->kind == platform::FileKind::File) {
      platform::console::out(util::format("   📄  {}\n", path));
    } else if (info->kind == platform::FileKind::Directory) {
      platform::console::out(util::format("   📁  {}\n", path));
    }
  }
}

run::StepResult<> cleanup_and_check(const run::RunContext& ctx,
                                    const run::UpdaterSettings& settings,
                                    PackageFile package_file) {
  const std::string& staging = settings.staging_folder_name;
  platform::console::out("\n🧹  Forzando limpieza de archivos temporales...\n");

  if (package_file == PackageFile::Written) {
    if (auto removed = platform::remove_file(ctx.package_name); !removed) {
      platform::console::out(util::format("⚠️  Error al eliminar archivo ZIP {}: {}\n",
                                          ctx.package_name, removed.error().text()));
    } else {
      platform::console::out(util::format("✅  Archivo ZIP eliminado: {}\n", ctx.package_name));
    }
  }

  // A run fetching only the changed entries that was killed left its scratch file; a build
  // without that road never makes one, so nothing else would ever remove it.
  const std::string partial = run::partial_package_name(ctx.package_name);
  if (platform::entry_kind(partial) != platform::FileKind::Missing) {
    if (auto removed = platform::remove_entry(partial); !removed) {
      platform::console::out(util::format("⚠️  Error al eliminar archivo parcial {}: {}\n",
                                          partial, removed.error().text()));
    } else {
      platform::console::out(util::format("✅  Archivo parcial eliminado: {}\n", partial));
    }
  }

  // A download of the package cut off at an earlier start, and finished by another road (or
  // left behind by an older release): the installed package makes it worthless.
  for (const std::string& cut : {run::cut_download_name(ctx.package_name),
                                 run::cut_download_record_name(ctx.package_name)}) {
    if (platform::entry_kind(cut) == platform::FileKind::Missing) continue;
    if (auto removed = platform::remove_entry(cut); !removed) {
      platform::console::out(util::format("⚠️  Error al eliminar archivo parcial {}: {}\n", cut,
                                          removed.error().text()));
    } else {
      platform::console::out(util::format("✅  Archivo parcial eliminado: {}\n", cut));
    }
  }

  // The move normally removed the staging folder already; say nothing then.
  if (staging_folder_present(staging)) {
    if (auto removed = platform::remove_entry(staging); !removed) {
      platform::console::out(util::format("⚠️  Error al eliminar directorio temporal {}: {}\n",
                                          staging, removed.error().text()));
      platform::console::out("💡  Nota: Esto puede ocurrir si archivos están en uso\n");
      platform::console::out("🔍  Los archivos movidos permanecerán en el directorio raíz\n");
    } else {
      platform::console::out(util::format("✅  Directorio temporal eliminado: {}\n", staging));
    }
  }

  platform::console::out("\n🔍  Verificación final de archivos...\n");
  // Either main file will do: anything standing under the name counts.
  if (platform::path_exists(settings.internal_folder) || platform::path_exists(ctx.exe_name())) {
    platform::console::out("✅  Verificación final exitosa - Archivos principales encontrados\n");
    return {};
  }
  platform::console::out(
      "⚠️  Advertencia: No se encontraron los archivos principales esperados\n");
  platform::console::out("\n📋  Archivos encontrados en el directorio actual:\n");
  print_folder_listing(".");
  return run::stop(run::Stop::Kind::NotFoundAfterMove);
}

}  // namespace install
