#include "selfupdate/self_update.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "selfupdate/replacement.h"
#include "util/format.h"

namespace {

// The own file name, the one the server's copy is kept under; nullopt when the path has
// no last component or the name is not valid UTF-8 (it could not be named on the wire).
std::optional<std::string> own_file_name(const std::string& own_path) {
  std::optional<std::string> name = platform::file_name(own_path);
  if (!name || name->empty()) return std::nullopt;
  std::u32string decoded;
  if (!platform::decode_utf8(*name, decoded)) return std::nullopt;
  return name;
}

// Copies the retrieval into `file` through one buffer. A failed read or write leaves the
// data connection to be dropped, the transfer's closing reply unread.
std::expected<void, FtpError> copy_retrieval(FtpSession& session, const std::string& name,
                                             platform::File& file, size_t chunk_bytes) {
  auto data = session.retrieve(name);
  if (!data) return std::unexpected(data.error());
  std::vector<uint8_t> buffer(chunk_bytes > 0 ? chunk_bytes : 8192);
  for (;;) {
    auto n = data->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto written = file.write_all(std::span<const uint8_t>(buffer.data(), *n)); !written)
      return std::unexpected(FtpError::connection(written.error()));
  }
  return session.finish_retrieval(std::move(*data));
}

// Downloads the server's copy next to the updater and hands the swap to the replacement
// script. Every failure leaves the new copy where it is: the next replacing run truncates it.
SelfUpdateResult replace(FtpSession& session, const std::string& own_path, const std::string& name,
                         const UpdaterSettings& settings) {
  console::out(
      util::format("Se encontro una version temporal distinta de {}. Actualizando...\n", name));
  std::string new_copy = replacement_files(own_path).new_copy;
  auto file = platform::create_for_write(new_copy);
  if (!file) return SelfUpdateFailed{file.error().text()};
  // Quietly: the progress bar is the package download's alone.
  if (auto copied = copy_retrieval(session, name, *file, settings.copy_chunk_bytes); !copied)
    return SelfUpdateFailed{copied.error().text()};
  // The script moves the file as soon as this process has gone; it must be on the disk.
  if (auto flushed = file->flush_to_disk(); !flushed)
    return SelfUpdateFailed{flushed.error().text()};
  if (auto started = start_replacement(own_path, new_copy); !started)
    return SelfUpdateFailed{started.error().text()};
  console::out("Auto-actualizacion descargada. Se reiniciara con la nueva version.\n");
  return SelfUpdateStarted{};
}

// Everything between entering the self-update folder and leaving it again.
SelfUpdateResult compare_and_replace(FtpSession& session, const std::string& own_path,
                                     const UpdaterSettings& settings) {
  std::optional<std::string> name = own_file_name(own_path);
  if (!name) return SelfUpdateFailed{"No se pudo obtener el nombre del ejecutable actual"};

  // Neither size failing is worth a word: no server copy means nothing to replace, and an
  // unreadable own file is better replaced than kept.
  auto server_size = session.size(*name);
  std::optional<uint64_t> local_size;
  if (auto info = platform::stat_path(own_path)) local_size = info->size;

  // Only the sizes are compared: any difference, a smaller copy too, means another build.
  if (!server_size || (local_size && *local_size == *server_size)) {
    console::out("Version temporal igual, no se requiere auto-actualizacion.\n");
    return NoSelfUpdate{};
  }
  return replace(session, own_path, *name, settings);
}

}  // namespace

SelfUpdateResult check_self_update(FtpSession& session, const std::string& own_path,
                                   const UpdaterSettings& settings) {
  // A server without the folder simply offers no self-update.
  if (!session.change_folder(settings.self_update_folder)) return NoSelfUpdate{};

  SelfUpdateResult result = compare_and_replace(session, own_path, settings);
  // A started replacement ends the process at once; the session is dropped, not walked back.
  if (std::holds_alternative<SelfUpdateStarted>(result)) return result;

  // The package folder is looked for from the login folder; failing to get back there is
  // the failure worth reporting, whatever happened before.
  if (auto back = session.change_folder(".."); !back) return SelfUpdateFailed{back.error().text()};
  return result;
}
