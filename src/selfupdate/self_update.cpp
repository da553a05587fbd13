#include "selfupdate/self_update.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "ftp/file_retrieval.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "retrieval/https_download.h"
#include "retrieval/package_signature.h"
#include "selfupdate/executable_check.h"
#include "selfupdate/replacement.h"
#include "signing/signature_record.h"
#include "util/format.h"

namespace selfupdate {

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

// Where the copy comes from: the server's signature of it, and the copy itself into `file`
// (`hasher` sees every byte). The copy counts when it arrived whole: exactly `size` bytes,
// a clean end of the transfer; otherwise the error says why it does not count.
struct CopyOrigin {
  std::function<std::expected<std::string, signing::Error>(const std::string& name)> signature;
  std::function<std::expected<void, std::string>(const std::string& name, platform::File& file,
                                                 uint64_t size, signing::FileHasher* hasher)>
      copy;
};

CopyOrigin ftp_origin(ftp::FtpSession& session, const run::UpdaterSettings& settings) {
  CopyOrigin origin;
  origin.signature = [&session](const std::string& name) {
    return retrieval::fetch_signature(session, name);
  };
  origin.copy = [&session, &settings](
                    const std::string& name, platform::File& file, uint64_t size,
                    signing::FileHasher* hasher) -> std::expected<void, std::string> {
    ftp::RetrievalOptions options;
    options.expected_size = size;
    options.chunk_bytes = settings.copy_chunk_bytes;
    if (hasher) options.on_received = [hasher](std::span<const uint8_t> b) { hasher->update(b); };
    // Quietly: the progress bar is the package download's alone.
    if (auto copied = ftp::retrieve_to_file(session, name, file, options); !copied)
      return std::unexpected(copied.error().text());
    return {};
  };
  return origin;
}

// The same from an HTTPS source, under the bounds of the FTP road and the copy's announced
// size as its cap.
CopyOrigin https_origin(const run::Source& source, const run::UpdaterSettings& settings) {
  CopyOrigin origin;
  origin.signature = [&source, &settings](const std::string& name) {
    return retrieval::fetch_signature_https(source, settings.self_update_folder, name, settings);
  };
  origin.copy = [&source, &settings](
                    const std::string& name, platform::File& file, uint64_t size,
                    signing::FileHasher* hasher) -> std::expected<void, std::string> {
    platform::https::Limits limits = retrieval::https_limits(settings);
    limits.max_bytes = size;
    uint64_t received = 0;
    auto sink = [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
      if (auto written = file.write_all(bytes); !written) return written;
      if (hasher) hasher->update(bytes);
      received += bytes.size();
      return {};
    };
    auto got = platform::https::get_file(
        retrieval::https_file_target(source, settings.self_update_folder, name), limits, sink);
    if (!got) return std::unexpected(got.error().text());
    if (received != size)
      return std::unexpected(util::format("{}: {} bytes de {} anunciados", name, received, size));
    return {};
  };
  return origin;
}

// The copy as the origin gives it, and (for Windows builds) a complete executable, read back
// through the same handle.
std::expected<void, std::string> fetch_copy(const CopyOrigin& origin, const std::string& name,
                                            platform::File& file, uint64_t server_size,
                                            signing::FileHasher* hasher) {
  if (auto copied = origin.copy(name, file, server_size, hasher); !copied) return copied;
  if (builds_windows_executables()) {
    if (std::string problem = windows_executable_problem(file, server_size); !problem.empty())
      return std::unexpected(util::format("{} {}", name, problem));
  }
  return {};
}

// The vendor's signature of the server's copy, fetched before the copy itself: a copy that
// is not the vendor's, or older than the updater last accepted, is not worth downloading.
// The signature when the copy may be fetched; otherwise how the run goes on.
std::expected<signing::Signature, UpdaterKept> signature_before_copy(
    const CopyOrigin& origin, const std::string& own_path, const std::string& name,
    const run::UpdaterSettings& settings) {
  auto refused = [&](const std::string& reason) {
    platform::console::err(util::format(
        "La firma de la copia de {} no es válida; se conserva el actualizador instalado.\n", name));
    return std::unexpected(UpdaterKept{util::format("La firma no es válida: {}", reason)});
  };
  auto fetched = origin.signature(name);
  if (!fetched) return refused(fetched.error().reason);
  auto signature = signing::vendor_signature(settings.signing_key, *fetched);
  if (!signature) return refused(signature.error().reason);
  if (auto why = signing::rollback_against_record(updater_signature_record(own_path),
                                                    settings.signing_key, *signature)) {
    // Someone in the server's place, or a mirror left behind, offers an earlier updater.
    platform::console::err(util::format(
        "La copia de {} no se instala: {}; se conserva el actualizador instalado.\n", name, *why));
    return std::unexpected(UpdaterKept{});
  }
  return std::move(*signature);
}

// Downloads the server's copy next to the updater and hands the swap to the replacement
// script. A copy that did not arrive whole is removed at once, and the installed updater
// stays; a later failure leaves the whole copy where it is (the next replacing run
// truncates it).
//
// The copy is written, checked and read back through one guarded handle, open until the
// replacement has been started and the run ends: meanwhile nobody else can write, delete or
// rename it (on Windows). What stays open is the second or so between the end of this
// process and the script's move; a program that can replace the copy then could as well
// rewrite the script itself, or the updater while it does not run.
run::StepResult<UpdaterKept> replace(const CopyOrigin& origin, const std::string& own_path,
                         const std::string& name, uint64_t server_size,
                         const std::string& restart_argument,
                         const run::UpdaterSettings& settings) {
  platform::console::out(
      util::format("Se encontro una version temporal distinta de {}. Actualizando...\n", name));
  // With the vendor's key, the copy must carry the vendor's signature: whoever answers in
  // the server's place could otherwise replace the updater.
  std::optional<signing::Signature> signature;
  if (!settings.signing_key.empty()) {
    auto checked = signature_before_copy(origin, own_path, name, settings);
    if (!checked) return std::move(checked.error());
    signature = std::move(*checked);
  }
  std::string new_copy = replacement_files(own_path).new_copy;
  auto file = platform::create_guarded(new_copy);
  if (!file) return UpdaterKept{file.error().text()};
  auto drop_copy = [&] {
    (void)file->close();  // so that it can be removed (Windows keeps open files)
    (void)platform::remove_file(new_copy);
  };
  // The copy is hashed as it arrives, for the signature fetched above.
  std::optional<signing::FileHasher> hasher;
  if (signature) hasher.emplace();
  if (auto fetched = fetch_copy(origin, name, *file, server_size, hasher ? &*hasher : nullptr);
      !fetched) {
    drop_copy();
    platform::console::err(util::format(
        "La copia de {} no llego completa; se conserva el actualizador instalado.\n", name));
    return UpdaterKept{std::move(fetched.error())};
  }
  if (signature) {
    auto key = signing::parse_public_key(settings.signing_key);
    auto verified = signing::verify(*key, *signature, hasher->finish());
    if (!verified) {
      drop_copy();
      platform::console::err(util::format(
          "La firma de la copia de {} no es válida; se conserva el actualizador instalado.\n",
          name));
      return UpdaterKept{util::format("La firma no es válida: {}", verified.error().reason)};
    }
    platform::console::out(util::format("🔏 Firma verificada: {}\n",
                                        signing::shown_comment(signature->trusted_comment)));
  }
  // The script moves the file as soon as this process has gone; it must be on the disk.
  if (auto flushed = file->flush_to_disk(); !flushed)
    return UpdaterKept{flushed.error().text()};
  // The copy's signature becomes the record before the script starts, so that the new
  // updater finds it at once; a script that cannot be started puts the old record back,
  // since the copy it names was never installed.
  std::string record = updater_signature_record(own_path);
  std::optional<std::string> previous_record;
  if (signature) {
    previous_record = signing::read_record_bytes(record);
    if (auto kept = signing::write_signature_record(record, signature->raw); !kept)
      platform::console::err(util::format(
          "No se pudo guardar la firma del actualizador en {}: {}\n", record, kept.error().text()));
  }
  if (auto started = start_replacement(own_path, new_copy, restart_argument); !started) {
    if (signature) {
      if (previous_record)
        (void)signing::write_signature_record(record, *previous_record);
      else
        (void)platform::remove_file(record);
    }
    return UpdaterKept{started.error().text()};
  }
  platform::console::out("Auto-actualizacion descargada. Se reiniciara con la nueva version.\n");
  return run::stop(run::Stop::Kind::Restarted);
}

// Replaces the updater when the server's copy (of `server_size` bytes; none when there is
// no copy) differs from it in size.
run::StepResult<UpdaterKept> compare_and_replace(const CopyOrigin& origin,
                                                 std::optional<uint64_t> server_size,
                                                 const std::string& name,
                                                 const std::string& own_path,
                                                 const std::string& restart_argument,
                                                 const run::UpdaterSettings& settings) {
  // Neither size failing is worth a word: no server copy means nothing to replace, and an
  // unreadable own file is better replaced than kept.
  std::optional<uint64_t> local_size;
  if (auto info = platform::stat_path(own_path)) local_size = info->size;

  // Only the sizes are compared: any difference, a smaller copy too, means another build.
  if (!server_size || (local_size && *local_size == *server_size)) {
    platform::console::out("Version temporal igual, no se requiere auto-actualizacion.\n");
    return UpdaterKept{};
  }
  // The new updater must serve what this run serves. A name that the script cannot hand
  // on intact would have it serve another application's package in this folder; this run
  // keeps the installed updater instead (and such a name is no file name it could use).
  if (!batch_argument(restart_argument)) return UpdaterKept{std::string(kArgumentNotPassed)};
  return replace(origin, own_path, name, *server_size, restart_argument, settings);
}

// Everything between entering the self-update folder and leaving it again.
run::StepResult<UpdaterKept> compare_and_replace(ftp::FtpSession& session,
                                                 const std::string& own_path,
                                                 const std::string& restart_argument,
                                                 const run::UpdaterSettings& settings) {
  std::optional<std::string> name = own_file_name(own_path);
  if (!name) return UpdaterKept{"No se pudo obtener el nombre del ejecutable actual"};
  std::optional<uint64_t> server_size;
  if (auto size = session.size(*name)) server_size = *size;
  return compare_and_replace(ftp_origin(session, settings), server_size, *name, own_path,
                             restart_argument, settings);
}

// The server's copy's size, from a one-byte range: nothing when there is no copy.
std::expected<std::optional<uint64_t>, std::string> https_copy_size(
    const run::Source& source, const std::string& name, const run::UpdaterSettings& settings) {
  auto probe = retrieval::probe_https(source, settings.self_update_folder, name, settings);
  if (!probe) {
    if (probe.error().kind == platform::https::Failure::Kind::Status) return std::nullopt;
    return std::unexpected(probe.error().text());
  }
  if (!probe->total_size) return std::unexpected(util::format("{}: sin tamano total", name));
  return *probe->total_size;
}

}  // namespace

std::string updater_signature_record(const std::string& own_path) {
  return platform::with_extension(own_path, "minisig");
}

run::StepResult<UpdaterKept> check_self_update(ftp::FtpSession& session,
                                               const std::string& own_path,
                                               const std::string& restart_argument,
                                               const run::UpdaterSettings& settings) {
  // A server without the folder simply offers no self-update.
  if (!session.change_folder(settings.self_update_folder)) return UpdaterKept{};

  auto result = compare_and_replace(session, own_path, restart_argument, settings);
  // A started replacement ends the process at once; the session is dropped, not walked back.
  if (!result) return result;

  // The package folder is looked for from the login folder; failing to get back there is
  // the failure worth reporting, whatever happened before.
  if (auto back = session.change_folder(".."); !back) return UpdaterKept{back.error().text()};
  return result;
}

run::StepResult<UpdaterKept> check_self_update_https(const run::Source& source,
                                                     const std::string& own_path,
                                                     const std::string& restart_argument,
                                                     const run::UpdaterSettings& settings) {
  std::optional<std::string> name = own_file_name(own_path);
  if (!name) return UpdaterKept{"No se pudo obtener el nombre del ejecutable actual"};
  auto server_size = https_copy_size(source, *name, settings);
  if (!server_size) return UpdaterKept{std::move(server_size.error())};
  return compare_and_replace(https_origin(source, settings), *server_size, *name, own_path,
                             restart_argument, settings);
}

}  // namespace selfupdate
