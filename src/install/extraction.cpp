#include "install/extraction.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "install/availability.h"
#include "install/install_steps.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/format.h"
#include "zip/archive.h"

namespace {

// Entry data streams through this buffer; neither an entry nor the archive is ever held in
// memory whole.
constexpr size_t kCopyBufferBytes = 8192;

std::unexpected<ExtractionError> io_error() {
  return std::unexpected(ExtractionError{ExtractionError::Kind::Io, {}});
}

ExtractionError from_reader(const zip::Error& e) {
  switch (e.kind) {
    case zip::ErrorKind::Invalid:
      return {ExtractionError::Kind::Invalid, e.reason};
    case zip::ErrorKind::Unsupported:
      return {ExtractionError::Kind::Unsupported, e.reason};
    case zip::ErrorKind::Io:
      break;
  }
  return {ExtractionError::Kind::Io, {}};
}

bool names_folder(const std::string& entry_name) {
  return !entry_name.empty() && (entry_name.back() == '/' || entry_name.back() == '\\');
}

// Writes one file entry at `out`, replacing whatever file stands there.
std::expected<void, ExtractionError> write_file_entry(zip::EntryReader& reader,
                                                      const std::string& out) {
  if (auto parent = platform::parent_path(out); parent && !parent->empty()) {
    if (!platform::create_dirs(*parent)) return io_error();
  }
  // Deleting first (rather than truncating) lets a later entry of the same name win even
  // over a read-only leftover; a folder in the way makes the deletion, and so the entry, fail.
  if (platform::path_exists(out) && !platform::remove_file(out)) return io_error();
  auto file = platform::create_for_write(out);
  if (!file) return io_error();
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return io_error();  // damaged data: decompression, CRC-32 or AES check
    if (*n == 0) break;
    if (!file->write_all(std::span(buffer).first(*n))) return io_error();
  }
  if (!file->close()) return io_error();
  return {};
}

// The attempts of the phase. Returns true when one of them left files in the staging
// folder; otherwise `last_error` holds the text of the last failed attempt.
bool run_attempts(const RunContext& ctx, const UpdaterSettings& settings,
                  std::optional<std::string>& last_error) {
  const std::string& staging = settings.staging_folder_name;
  for (int n = 1; n <= settings.extraction_attempts; ++n) {
    console::out(util::format("\n📦 Intento de descompresión {}/{} en directorio temporal\n", n,
                              settings.extraction_attempts));
    bool failed = false;
    if (auto available = wait_until_available(ctx.package_name, settings); !available) {
      console::out(util::format("❌ Error al verificar disponibilidad: {}\n", available.error()));
      last_error = available.error();
      failed = true;
    } else {
      console::out("✅ Archivo ZIP disponible para descompresión\n");
      platform::sleep_for(std::chrono::seconds(settings.available_pause_secs));
      console::out(util::format("🔓 Descomprimiendo en carpeta temporal: {}\n", staging));
      if (auto extracted = extract_archive(ctx.package_name, staging, settings.archive_password);
          !extracted) {
        std::string text = extracted.error().display();
        console::out(util::format("❌ Error en descompresión: {}\n", text));
        last_error = text;
        failed = true;
      } else {
        console::out("✅ Descompresión completada en directorio temporal\n");
        size_t count = count_entries(staging);
        if (count > 0) {
          console::out(
              util::format("📁 Se encontraron {} archivos/directorios descomprimidos\n", count));
          last_error.reset();
          return true;
        }
        // Nothing usable came out (an empty archive, or only names that would leave the
        // folder): trying again cannot help, so there is no point in waiting first.
        console::out("⚠️ No se encontraron archivos descomprimidos\n");
        last_error = "No se encontraron archivos después de la descompresión";
      }
    }
    if (failed && n < settings.extraction_attempts) {
      int secs = settings.retry_wait_step_secs * n;
      console::out(util::format("⏰ Esperando {} segundos antes del próximo intento...\n", secs));
      platform::sleep_for(std::chrono::seconds(secs));
    }
  }
  return false;
}

}  // namespace

std::string ExtractionError::display() const {
  switch (kind) {
    case Kind::Invalid:
      return util::format("invalid Zip archive: {}", reason);
    case Kind::Unsupported:
      return util::format("unsupported Zip archive: {}", reason);
    case Kind::Io:
      break;
  }
  return "i/o error";
}

std::expected<void, ExtractionError> extract_archive(const std::string& archive_path,
                                                     const std::string& dest,
                                                     std::string_view password) {
  auto file = platform::open_for_read(archive_path);
  if (!file) return io_error();
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return std::unexpected(from_reader(archive.error()));

  auto password_bytes =
      std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  for (size_t i = 0; i < archive->entry_count(); ++i) {
    // The entry is opened before its name is judged, so a wrong password fails the
    // extraction even on an entry that would then be skipped.
    auto reader = archive->open_entry(i, password_bytes);
    if (!reader) {
      return std::unexpected(
          ExtractionError{ExtractionError::Kind::Unsupported, std::string(kEntryOpenFailure)});
    }
    const zip::EntryInfo& entry = archive->entry(i);
    if (!entry.safe_name) continue;  // would land outside `dest`: skipped without a word
    std::string out = platform::join_path(dest, *entry.safe_name);
    if (names_folder(entry.name)) {
      if (!platform::create_dirs(out)) return io_error();
      continue;
    }
    if (auto written = write_file_entry(*reader, out); !written) return written;
  }
  return {};
}

size_t count_entries(const std::string& folder) {
  auto entries = platform::list_dir(folder);
  return entries ? entries->size() : 0;
}

ExtractionOutcome extract_package(RunContext& ctx, const UpdaterSettings& settings) {
  const std::string& staging = settings.staging_folder_name;
  console::out(util::format("\n🔧 Iniciando nueva estrategia de descompresión segura para: {}\n",
                            ctx.package_name));
  console::out(util::format("📁 Creando directorio temporal: {}\n", staging));

  // Start from an empty staging folder: a failed earlier run may have left one behind.
  if (platform::path_exists(staging)) {
    console::out("🗑️ Eliminando directorio temporal existente...\n");
    if (auto removed = platform::remove_tree(staging); !removed) {
      console::err(util::format("⚠️ Error al eliminar directorio temporal: {}\n",
                                removed.error().text()));
    }
  }
  if (auto made = platform::create_dirs(staging); !made) {
    std::string text = made.error().text();
    console::err(util::format("❌ Error al crear directorio temporal: {}\n", text));
    return Abort{util::format("Error al crear directorio temporal: {}", text)};
  }
  console::out("✅ Directorio temporal creado exitosamente\n");

  console::out(
      util::format("⏳ Esperando {} segundos para asegurar que el archivo ZIP esté liberado...\n",
                   settings.settle_wait_secs));
  platform::sleep_for(std::chrono::seconds(settings.settle_wait_secs));

  std::optional<std::string> last_error;
  if (run_attempts(ctx, settings, last_error)) return Proceed{};

  // The staging folder keeps whatever the last attempt wrote; the next run clears it.
  console::out(util::format("❌ La descompresión falló después de {} intentos\n",
                            settings.extraction_attempts));
  ctx.set_pending_failure(
      last_error ? util::format("No se pudo descomprimir el archivo. Último error: {}", *last_error)
                 : std::string("No se pudo descomprimir el archivo por razones desconocidas"));
  return ExtractionFailed{};
}
