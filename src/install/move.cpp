#include "install/move.h"

#include <algorithm>
#include <cctype>

#include "install/install_steps.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/format.h"

namespace {

void print_permission_advice(const std::string& error_text) {
  console::out(util::format("❌  Error de permisos: {}\n", error_text));
  console::out("⚠️  POSIBLE SOLUCIÓN:\n");
  console::out("   1. Ejecutar como administrador\n");
  console::out("   2. Desactivar antivirus temporalmente\n");
  console::out("   3. Revisar permisos de la carpeta\n");
}

void print_access_denied_advice() {
  console::out("\n💡  SOLUCIONES POSIBLES:\n");
  console::out("   1.  Ejecutar como administrador\n");
  console::out("   2.  Desactivar antivirus temporalmente\n");
  console::out("   3.  Revisar permisos de la carpeta\n");
  console::out("   4.  Cerrar programas que usen archivos\n");
}

}  // namespace

bool mentions_access_denied(std::string_view error_text) {
  std::string lower(error_text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("access denied") != std::string::npos;
}

std::expected<void, std::string> move_tree(const std::string& source, const std::string& dest,
                                           const std::string& rel, uint64_t& count,
                                           MoveBackup& backup) {
  auto entries = platform::list_dir(source);
  if (!entries) return std::unexpected(entries.error().text());
  // In the order the system lists them: nothing depends on the order.
  for (const auto& name : *entries) {
    if (!name) return std::unexpected(name.error().text());
    std::string entry = platform::join_path(source, *name);
    auto file_name = platform::file_name(entry);
    if (!file_name) return std::unexpected(std::string("Nombre de archivo inválido"));
    std::string target = platform::join_path(dest, *file_name);
    std::string target_rel = platform::join_path(rel, *file_name);
    auto info = platform::stat_path(entry);  // follows links
    if (info && info->kind == platform::FileKind::Directory) {
      if (auto made = backup.make_folder(target); !made)
        return std::unexpected(made.error().text());
      if (auto moved = move_tree(entry, target, target_rel, count, backup); !moved) return moved;
    } else {
      if (auto placed = backup.place_file(entry, target, target_rel); !placed)
        return std::unexpected(placed.error().text());
      ++count;
    }
  }
  return {};
}

std::expected<uint64_t, std::string> move_to_root(const std::string& source,
                                                  const std::string& backup_root) {
  uint64_t count = 0;
  if (!platform::path_exists(source))
    return std::unexpected(util::format("Directorio origen no existe: {}", source));

  MoveBackup::recover(backup_root);
  auto backup = MoveBackup::begin(backup_root);
  if (!backup) return std::unexpected(backup.error().text());
  if (auto moved = move_tree(source, ".", "", count, *backup); !moved) {
    (void)backup->roll_back();
    return std::unexpected(moved.error());
  }
  // Every file is in place: the new version stands whole, whatever happens to the staging
  // folder now, so there is nothing left to undo.
  backup->commit();

  if (platform::path_exists(source)) {
    if (auto removed = platform::remove_tree(source); !removed)
      return std::unexpected(removed.error().text());
  }
  return count;
}

MoveOutcome move_into_place(RunContext& ctx, const UpdaterSettings& settings) {
  const std::string& staging = settings.staging_folder_name;
  console::out("\n🚚 Iniciando movimiento de archivos al raíz...\n");
  console::out("\n🚀 INICIANDO ESTRATEGIA DE MOVIMIENTO SEGURO...\n");
  console::out("\n🔍 Verificando permisos necesarios...\n");

  if (auto probed = platform::write_file(settings.probe_file, settings.probe_text); !probed) {
    std::string text = probed.error().text();
    print_permission_advice(text);
    return Abort{util::format("Error de permisos: {}", text)};
  }
  (void)platform::remove_file(settings.probe_file);
  console::out("✅  Permisos de escritura verificados\n");

  auto moved = move_to_root(staging);
  if (moved) {
    console::out(
        util::format("✅  Se movieron {} archivos/directorios al raíz exitosamente\n", *moved));
    return Proceed{};
  }

  const std::string& error = moved.error();
  console::out(util::format("❌  Error al mover archivos al raíz: {}\n", error));
  ctx.set_pending_failure(util::format("Error al mover archivos: {}", error));
  if (auto removed = platform::remove_tree(staging); !removed) {
    console::out(util::format("??  No se pudo eliminar el directorio temporal {}: {}\n", staging,
                              removed.error().text()));
  } else {
    console::out(util::format("?  Directorio temporal eliminado a pesar del error: {}\n", staging));
  }
  if (mentions_access_denied(error)) print_access_denied_advice();
  return MoveFailed{};
}
