#include "install/move.h"

#include <algorithm>
#include <cctype>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "run/package_name.h"
#include "util/format.h"

namespace install {

namespace {

void print_permission_advice(const std::string& error_text) {
  platform::console::out(util::format("❌  Error de permisos: {}\n", error_text));
  platform::console::out("⚠️  POSIBLE SOLUCIÓN:\n");
  platform::console::out("   1. Ejecutar como administrador\n");
  platform::console::out("   2. Desactivar antivirus temporalmente\n");
  platform::console::out("   3. Revisar permisos de la carpeta\n");
}

void print_access_denied_advice() {
  platform::console::out("\n💡  SOLUCIONES POSIBLES:\n");
  platform::console::out("   1.  Ejecutar como administrador\n");
  platform::console::out("   2.  Desactivar antivirus temporalmente\n");
  platform::console::out("   3.  Revisar permisos de la carpeta\n");
  platform::console::out("   4.  Cerrar programas que usen archivos\n");
}

}  // namespace

bool mentions_access_denied(std::string_view error_text) {
  std::string lower(error_text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("access denied") != std::string::npos;
}

bool calls_for_access_advice(const MoveError& error) {
  return error.access_denied || mentions_access_denied(error.text);
}

namespace {
// A failure at one entry names it: the user has a file to look at.
std::unexpected<MoveError> entry_failure(const std::string& entry, const platform::SysError& e) {
  return std::unexpected(MoveError{util::format("{}: {}", entry, e.text()),
                                   platform::is_permission_denied(e), {}, {}});
}
std::unexpected<MoveError> plain_failure(std::string text) {
  return std::unexpected(MoveError{std::move(text), false, {}, {}});
}
}  // namespace

std::expected<void, MoveError> move_tree(const std::string& source, const std::string& dest,
                                         const std::string& rel, uint64_t& count,
                                         MoveBackup& backup,
                                         std::span<const std::string> passed_over) {
  auto entries = platform::list_dir(source);
  if (!entries) return entry_failure(source, entries.error());
  // In the order the system lists them: nothing depends on the order.
  for (const auto& name : *entries) {
    if (!name) return entry_failure(source, name.error());
    if (std::ranges::any_of(
            passed_over, [&](const std::string& own) { return run::same_file_name(*name, own); })) {
      // A vendor who packed a copy of an installed folder ships the updater and its
      // records too. Installing them would replace the running updater behind its own
      // self-update check, or revive a marker or a lock from another machine; the updater
      // comes only from the server's own copy, after its checks.
      platform::console::out(
          util::format("⏭️  {} no se instala: es un archivo propio del actualizador\n", *name));
      continue;
    }
    std::string entry = platform::join_path(source, *name);
    auto file_name = platform::file_name(entry);
    if (!file_name) return plain_failure("Nombre de archivo inválido");
    std::string target = platform::join_path(dest, *file_name);
    std::string target_rel = platform::join_path(rel, *file_name);
    // The staging folder holds only what the extraction wrote; a link there is not entered.
    if (platform::entry_kind(entry) == platform::FileKind::Directory) {
      if (auto made = backup.make_folder(target, target_rel); !made)
        return entry_failure(target_rel, made.error());
      if (auto moved = move_tree(entry, target, target_rel, count, backup); !moved) return moved;
    } else {
      if (auto placed = backup.place_file(entry, target, target_rel); !placed)
        return entry_failure(target_rel, placed.error());
      ++count;
    }
  }
  return {};
}

std::expected<uint64_t, MoveError> move_to_root(const std::string& source,
                                                const std::string& backup_root,
                                                std::span<const std::string> passed_over) {
  uint64_t count = 0;
  if (!platform::path_exists(source))
    return plain_failure(util::format("Directorio origen no existe: {}", source));

  MoveBackup::recover(backup_root);
  auto backup = MoveBackup::begin(backup_root);
  if (!backup) return entry_failure(backup_root, backup.error());
  if (auto moved = move_tree(source, ".", "", count, *backup, passed_over); !moved) {
    MoveError error = std::move(moved.error());
    if (auto undone = backup->roll_back(); !undone) {
      error.rollback_error = undone.error().first.text();
      error.not_restored = std::move(undone.error().not_restored);
    }
    return std::unexpected(std::move(error));
  }
  // Every file is in place: the new version stands whole, whatever happens to the staging
  // folder now, so there is nothing left to undo.
  backup->commit();

  if (platform::path_exists(source)) {
    if (auto removed = platform::remove_tree(source); !removed)
      return entry_failure(source, removed.error());
  }
  return count;
}

run::StepResult<> move_into_place(run::RunContext& ctx, const run::UpdaterSettings& settings) {
  const std::string& staging = settings.staging_folder_name;
  platform::console::out("\n🚚 Iniciando movimiento de archivos al raíz...\n");
  platform::console::out("\n🚀 INICIANDO ESTRATEGIA DE MOVIMIENTO SEGURO...\n");
  platform::console::out("\n🔍 Verificando permisos necesarios...\n");

  if (auto probed = platform::write_file(settings.probe_file, settings.probe_text); !probed) {
    std::string text = probed.error().text();
    print_permission_advice(text);
    return run::stop(run::Stop::Kind::LaunchInErrorMode,
                     util::format("Error de permisos: {}", text));
  }
  (void)platform::remove_file(settings.probe_file);
  platform::console::out("✅  Permisos de escritura verificados\n");

  const std::vector<std::string> own_names = run::run_own_names(ctx, settings);
  auto moved = move_to_root(staging, run::kBackupRoot, own_names);
  if (moved) {
    platform::console::out(
        util::format("✅  Se movieron {} archivos/directorios al raíz exitosamente\n", *moved));
    return {};
  }

  const MoveError& failure = moved.error();
  const std::string& error = failure.text;
  platform::console::out(util::format("❌  Error al mover archivos al raíz: {}\n", error));
  std::string pending = util::format("Error al mover archivos: {}", error);
  // The undoing failed too: the user must know that the application may be half replaced,
  // and which of its files are still only in the backup (the next run puts them back).
  if (failure.rollback_error) {
    std::string files;
    for (const std::string& f : failure.not_restored) files += (files.empty() ? "" : ", ") + f;
    std::string line = files.empty() ? util::format("No se pudo deshacer el movimiento: {}",
                                                    *failure.rollback_error)
                                     : util::format(
                                           "No se pudo deshacer el movimiento: {}; archivos no "
                                           "restaurados: {}",
                                           *failure.rollback_error, files);
    platform::console::out(util::format("❌  {}\n", line));
    pending += ". " + line;
  }
  if (auto removed = platform::remove_entry(staging); !removed) {
    platform::console::out(util::format("??  No se pudo eliminar el directorio temporal {}: {}\n",
                                        staging, removed.error().text()));
  } else {
    platform::console::out(
        util::format("?  Directorio temporal eliminado a pesar del error: {}\n", staging));
  }
  if (calls_for_access_advice(failure)) print_access_denied_advice();
  return run::stop(run::Stop::Kind::SkipInstallation, std::move(pending));
}

}  // namespace install
