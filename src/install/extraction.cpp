#include "install/extraction.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "install/availability.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "run/step_time.h"
#include "util/byte_size.h"
#include "util/format.h"
#include "zip/archive.h"

namespace install {

bool staging_folder_present(const std::string& staging) {
  return platform::entry_kind(staging) != platform::FileKind::Missing;
}

namespace {

// Entry data streams through this buffer, one for the whole extraction; neither an entry
// nor the archive is ever held in memory whole. Each write hands the system a full buffer
// (or an entry's end): at 8 KiB the writes of a large file were a tenth of the extraction's
// system calls on a disk.
constexpr size_t kCopyBufferBytes = 256 * 1024;

std::unexpected<ExtractionError> io_error() {
  return std::unexpected(ExtractionError{ExtractionError::Kind::Io, {}});
}
// An i/o failure with the system's own reason.
std::unexpected<ExtractionError> io_error(platform::SysError system) {
  return std::unexpected(ExtractionError{ExtractionError::Kind::Io, {}, std::move(system)});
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

bool names_folder(std::string_view entry_name) {
  return !entry_name.empty() && (entry_name.back() == '/' || entry_name.back() == '\\');
}

// A new file at `out`, of the extraction's own. The staging folder is made afresh for every
// attempt, so nearly every name is free, and exclusive creation alone makes the file: no
// look-up before, no check after, nothing to empty (on ext4, emptying a file just made also
// makes its close start writing it out). Only when that fails (the entry's folder is not
// made yet, an earlier entry of the same name, something put there by someone else) is the
// way cleared and the creation tried once more, exclusively again, so a link that appears
// in between fails the entry rather than being written through.
std::expected<platform::File, platform::SysError> create_entry_file(const std::string& out) {
  if (auto file = platform::create_new_for_write(out)) return file;
  if (auto parent = platform::parent_path(out); parent && !parent->empty()) {
    if (auto made = platform::create_dirs(*parent); !made) return std::unexpected(made.error());
  }
  // Deleting (rather than truncating) lets a later entry of the same name win even over a
  // read-only leftover, and takes a link away itself, never what it points to; a folder in
  // the way makes the deletion, and so the entry, fail.
  if (platform::path_exists(out) || platform::is_link(out)) {
    if (auto removed = platform::remove_file(out); !removed)
      return std::unexpected(removed.error());
  }
  return platform::create_new_for_write(out);
}

// Writes one file entry at `out`, replacing whatever file stands there, through `buffer`.
std::expected<void, ExtractionError> write_file_entry(zip::EntryReader& reader,
                                                      const std::string& out,
                                                      std::span<uint8_t> buffer,
                                                      EntryCheck* check) {
  auto file = create_entry_file(out);
  if (!file) return io_error(file.error());
  for (bool ended = false; !ended;) {
    // The decoders hand back what one piece of input gives, often a few KiB: gathered to a
    // full buffer, the file takes one write where it would take dozens.
    size_t filled = 0;
    while (filled < buffer.size()) {
      auto n = reader.read(buffer.subspan(filled));
      if (!n) return io_error();  // damaged data: decompression, CRC-32 or AES check
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;  // the entry ended on a buffer's edge
    auto piece = buffer.first(filled);
    if (check) check->update(piece);
    if (auto written = file->write_all(piece); !written) return io_error(written.error());
  }
  if (auto closed = file->close(); !closed) return io_error(closed.error());
  if (check) {
    if (auto why = check->refusal())
      return std::unexpected(ExtractionError{ExtractionError::Kind::Refused, std::move(*why)});
  }
  return {};
}

// Refuses an archive whose entries, as declared, would not fit on `dest`'s volume, before
// a single byte is written: a disk filled half way would leave the user with less room than
// before and nothing installed. (The reader makes every entry stop at its declared size, so
// the declared sizes are what the extraction can write.) When the free space cannot be
// learned, the extraction goes ahead and the disk has the last word. The package itself is
// on the same disk and stays there until the finish step, however it came (a cut download
// gone on with included): its bytes are rightly counted as used, never as room to extract
// into.
std::expected<void, ExtractionError> check_space(const zip::Archive& archive,
                                                 std::span<const size_t> indices,
                                                 const std::string& dest, uint64_t reserve_bytes) {
  uint64_t needed = reserve_bytes;
  for (size_t i : indices) {
    const zip::EntryInfo entry = archive.entry(i);
    if (!entry.safe_name || names_folder(entry.name)) continue;
    needed = entry.uncompressed_size > UINT64_MAX - needed ? UINT64_MAX
                                                           : needed + entry.uncompressed_size;
  }
  // `dest` may not exist yet: its parent is on the same volume.
  auto available = platform::free_space(dest);
  if (!available) available = platform::free_space(platform::parent_path(dest).value_or("."));
  if (!available || needed <= *available) return {};
  ExtractionError error{ExtractionError::Kind::NoSpace, {}};
  error.needed = needed;
  error.available = *available;
  return std::unexpected(error);
}

// Refuses the whole package when an entry it would write has a name Windows cannot give a
// file: a device name writes into the device (and leaves no file), a trailing dot or space is
// dropped. Skipping the entry would install an application with a file missing, and the run
// would call that a success. The same rule holds on every system, so a package that installs
// in the tests installs on Windows.
std::expected<void, ExtractionError> check_names(const zip::Archive& archive,
                                                 std::span<const size_t> indices) {
  for (size_t i : indices) {
    const zip::EntryInfo entry = archive.entry(i);
    if (!entry.safe_name) continue;  // skipped anyway
    if (zip::windows_reserved_component(entry.name)) {
      return std::unexpected(
          ExtractionError{ExtractionError::Kind::ReservedName, std::string(entry.name)});
    }
  }
  return {};
}

// One attempt's extraction: through a duplicate of the held handle when there is one, since
// the reader takes its file and the next attempt needs the handle again.
std::expected<void, ExtractionError> extract_attempt(const std::string& package,
                                                     const platform::File* held,
                                                     const std::string& staging,
                                                     const run::UpdaterSettings& settings) {
  if (!held)
    return extract_archive(package, staging, settings.archive_password,
                           settings.extraction_space_reserve_bytes);
  auto copy = held->duplicate();
  if (!copy) return io_error(copy.error());
  return extract_archive(std::move(*copy), staging, settings.archive_password,
                         settings.extraction_space_reserve_bytes);
}

// The attempts of the phase. Returns true when one of them left files in the staging
// folder; otherwise `last_error` holds the text of the last failed attempt.
bool run_attempts(const run::RunContext& ctx, const run::UpdaterSettings& settings,
                  const platform::File* held, std::optional<std::string>& last_error) {
  const std::string& staging = settings.staging_folder_name;
  for (int n = 1; n <= settings.extraction_attempts; ++n) {
    platform::console::out(
        util::format("\n📦 Intento de descompresión {}/{} en directorio temporal\n", n,
                     settings.extraction_attempts));
    bool failed = false;
    if (auto available = wait_until_available(ctx.package_name, settings); !available) {
      platform::console::out(
          util::format("❌ Error al verificar disponibilidad: {}\n", available.error()));
      last_error = available.error();
      failed = true;
    } else {
      platform::console::out("✅ Archivo ZIP disponible para descompresión\n");
      platform::sleep_for(std::chrono::seconds(settings.available_pause_secs));
      platform::console::out(util::format("🔓 Descomprimiendo en carpeta temporal: {}\n", staging));
      if (auto extracted = extract_attempt(ctx.package_name, held, staging, settings); !extracted) {
        std::string text = extracted.error().display();
        platform::console::out(util::format("❌ Error en descompresión: {}\n", text));
        last_error = text;
        failed = true;
      } else {
        platform::console::out("✅ Descompresión completada en directorio temporal\n");
        size_t count = count_entries(staging);
        if (count > 0) {
          platform::console::out(
              util::format("📁 Se encontraron {} archivos/directorios descomprimidos\n", count));
          last_error.reset();
          return true;
        }
        // Nothing usable came out (an empty archive, or only names that would leave the
        // folder): trying again cannot help, so there is no point in waiting first.
        platform::console::out("⚠️ No se encontraron archivos descomprimidos\n");
        last_error = "No se encontraron archivos después de la descompresión";
      }
    }
    if (failed && n < settings.extraction_attempts) {
      int secs = settings.retry_wait_step_secs * n;
      platform::console::out(
          util::format("⏰ Esperando {} segundos antes del próximo intento...\n", secs));
      run::timed("espera antes del próximo intento",
                 [&] { platform::sleep_for(std::chrono::seconds(secs)); });
    }
  }
  return false;
}

// Removes whatever an earlier extraction left under the staging folder's name, saying so
// first when `announce`; a failure is reported and the run goes on.
void remove_staging_folder(const std::string& staging, bool announce) {
  if (!staging_folder_present(staging)) return;
  if (announce) platform::console::out("🗑️ Eliminando directorio temporal existente...\n");
  if (auto removed = platform::remove_entry(staging); !removed) {
    platform::console::err(
        util::format("⚠️ Error al eliminar directorio temporal: {}\n", removed.error().text()));
  }
}

}  // namespace

std::string ExtractionError::display() const {
  switch (kind) {
    case Kind::Invalid:
      return util::format("invalid Zip archive: {}", reason);
    case Kind::Unsupported:
      return util::format("unsupported Zip archive: {}", reason);
    case Kind::NoSpace:
      return util::format("Espacio insuficiente en disco: se necesitan {} y hay {} libres",
                          util::byte_size_text(needed, util::ByteUnits::Short),
                          util::byte_size_text(available, util::ByteUnits::Short));
    case Kind::ReservedName:
      return util::format("Nombre de archivo no permitido en el paquete: {}", reason);
    case Kind::Refused:
      return reason;
    case Kind::Io:
      break;
  }
  if (system) return util::format("i/o error: {}", system->text());
  return "i/o error";
}

std::expected<void, ExtractionError> extract_archive(const std::string& archive_path,
                                                     const std::string& dest,
                                                     std::string_view password,
                                                     uint64_t reserve_bytes) {
  auto file = platform::open_for_read(archive_path);
  if (!file) return io_error(file.error());
  return extract_archive(std::move(*file), dest, password, reserve_bytes);
}

std::expected<void, ExtractionError> extract_archive(platform::File file, const std::string& dest,
                                                     std::string_view password,
                                                     uint64_t reserve_bytes) {
  auto archive = zip::Archive::open(std::move(file));
  if (!archive) return std::unexpected(from_reader(archive.error()));
  std::vector<size_t> every(archive->entry_count());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  return extract_entries(*archive, every, dest, password, reserve_bytes);
}

std::expected<void, ExtractionError> extract_entries(zip::Archive& archive,
                                                     std::span<const size_t> indices,
                                                     const std::string& dest,
                                                     std::string_view password,
                                                     uint64_t reserve_bytes, EntryCheck* check) {
  if (auto names = check_names(archive, indices); !names) return names;
  if (auto fits = check_space(archive, indices, dest, reserve_bytes); !fits) return fits;

  auto password_bytes =
      std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  for (size_t i : indices) {
    // The entry is opened before its name is judged, so a wrong password fails the
    // extraction even on an entry that would then be skipped.
    auto reader = archive.open_entry(i, password_bytes);
    if (!reader) {
      return std::unexpected(
          ExtractionError{ExtractionError::Kind::Unsupported, std::string(kEntryOpenFailure)});
    }
    const zip::EntryInfo entry = archive.entry(i);
    if (!entry.safe_name) continue;  // would land outside `dest`: skipped without a word
    std::string out = platform::join_path(dest, *entry.safe_name);
    if (names_folder(entry.name)) {
      if (!platform::create_dirs(out)) return io_error();
      continue;
    }
    if (check) check->begin(i);
    if (auto written = write_file_entry(*reader, out, buffer, check); !written) return written;
  }
  return {};
}

std::expected<void, platform::SysError> fresh_staging_folder(const std::string& staging) {
  if (staging_folder_present(staging)) {
    if (auto removed = platform::remove_entry(staging); !removed) return removed;
  }
  return platform::create_dirs(staging);
}

size_t count_entries(const std::string& folder) {
  auto entries = platform::list_dir(folder);
  return entries ? entries->size() : 0;
}

run::StepResult<> extract_package(run::RunContext& ctx, const run::UpdaterSettings& settings,
                                  const platform::File* held) {
  const std::string& staging = settings.staging_folder_name;
  platform::console::out(util::format(
      "\n🔧 Iniciando nueva estrategia de descompresión segura para: {}\n", ctx.package_name));
  platform::console::out(util::format("📁 Creando directorio temporal: {}\n", staging));

  // Start from an empty staging folder: a failed earlier run may have left one behind.
  // Whatever else stands under the name goes as itself too (a file, or a link, never what
  // it points to): the name is the run's own, and the extraction never writes elsewhere.
  remove_staging_folder(staging, /*announce=*/true);
  if (auto made = platform::create_dirs(staging); !made) {
    std::string text = made.error().text();
    return run::fail_to_error_mode(util::format("❌ Error al crear directorio temporal: {}", text),
                                   util::format("Error al crear directorio temporal: {}", text));
  }
  platform::console::out("✅ Directorio temporal creado exitosamente\n");

  platform::console::out(
      util::format("⏳ Esperando {} segundos para asegurar que el archivo ZIP esté liberado...\n",
                   settings.settle_wait_secs));
  run::timed("espera antes de descomprimir",
             [&] { platform::sleep_for(std::chrono::seconds(settings.settle_wait_secs)); });

  std::optional<std::string> last_error;
  if (run_attempts(ctx, settings, held, last_error)) return {};

  // What the last attempt wrote goes now: left for the next run, it would hold its disk
  // space through the whole postponement.
  remove_staging_folder(staging, /*announce=*/false);
  platform::console::out(util::format("❌ La descompresión falló después de {} intentos\n",
                                      settings.extraction_attempts));
  return run::stop(
      run::Stop::Kind::Postpone,
      last_error ? util::format("No se pudo descomprimir el archivo. Último error: {}", *last_error)
                 : std::string("No se pudo descomprimir el archivo por razones desconocidas"));
}

}  // namespace install
