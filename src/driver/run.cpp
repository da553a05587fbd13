#include "driver/run.h"

#include <chrono>
#include <optional>
#include <variant>

#include "delta_road/delta_update.h"
#include "delta_road/delta_update_https.h"
#include "driver/banner.h"
#include "driver/failover.h"
#include "driver/installed_signature.h"
#include "driver/leftover_package.h"
#include "driver/postponement.h"
#include "driver/rollout.h"
#include "driver/run_lock.h"
#include "driver/run_log.h"
#include "driver/source_link.h"
#include "driver/whole_again.h"
#include "install/cleanup.h"
#include "install/extraction.h"
#include "install/move.h"
#include "install/move_backup.h"
#include "launch/launch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "retrieval/package_signature.h"
#include "run/package_name.h"
#include "run/step_time.h"
#include "run/sources.h"
#include "util/format.h"

namespace driver {

namespace {

// The launch's outcome, with why the run came to it.
run::RunEnd with_reason(std::string_view reason, run::RunEnd end) {
  end.outcome = std::string(reason) + "; " + end.outcome;
  return end;
}

}  // namespace

std::optional<std::string> text_for_application(run::RunContext& ctx, const run::Stop* stop) {
  if (stop) {
    switch (stop->kind) {
      case run::Stop::Kind::LaunchInErrorMode:
      case run::Stop::Kind::SkipInstallation:
      case run::Stop::Kind::Postpone:
        return stop->text;
      case run::Stop::Kind::Fatal:
      case run::Stop::Kind::Restarted:
      case run::Stop::Kind::UpToDate:
      case run::Stop::Kind::NotYet:
      case run::Stop::Kind::NotFoundAfterMove:
        break;
    }
  }
  return std::move(ctx.pending_failure);
}

namespace {

// Step 6: removes a package archive that is still there and launches the application, with
// the text decided above when the run was stopped by `stop`.
run::RunEnd finish(run::RunContext& ctx, const run::UpdaterSettings& settings,
                   const run::Stop* stop = nullptr) {
  if (!ctx.package_name.empty() && platform::path_exists(ctx.package_name)) {
    if (platform::remove_file(ctx.package_name)) {
      platform::console::out(util::format("Archivo eliminado: {}\n", ctx.package_name));
    } else {
      platform::console::out(
          util::format("No se pudo eliminar el archivo: {}\n", ctx.package_name));
    }
  }
  return launch::launch_application(text_for_application(ctx, stop), ctx.exe_path, settings);
}

// The self-update (step 2) looks the updater's own path up on its own. A check that fails
// is reported and the run goes on; a started replacement ends it. Once a source has answered
// the check (`settled`), the sources tried after it are not asked again.
run::StepResult<> update_updater(SourceLink& link, const run::RunContext& ctx,
                                 const run::UpdaterSettings& settings,
                                 const OwnPathSource& own_path, bool& settled) {
  if (settled) return {};
  auto path = own_path();
  if (!path) {
    platform::console::err(
        "No se pudo obtener la ruta del ejecutable actual para auto-actualizacion.\n");
    settled = true;
    return {};
  }
  auto kept = run::timed("auto-actualización",
                         [&] { return check_self_update_on(link, *path, ctx.app_name, settings); });
  if (!kept) return std::unexpected(kept.error());
  if (kept->failure)
    platform::console::err(
        util::format("No se pudo comprobar auto-actualizacion: {}\n", *kept->failure));
  else
    settled = true;
  return {};
}

// The connection, the self-update and the package folder (the run's step 2): the link the
// roads below fetch the package on.
run::StepResult<SourceLink> connect_and_update(const run::Source& source, run::RunContext& ctx,
                                               const run::UpdaterSettings& settings,
                                               const OwnPathSource& own_path,
                                               bool& self_update_settled) {
  auto link = run::timed("conexión", [&] { return open_link(source, ctx, settings); });
  if (!link) return link;

  if (auto updated = update_updater(*link, ctx, settings, own_path, self_update_settled); !updated)
    return std::unexpected(updated.error());

  auto chosen =
      run::timed("carpeta del paquete", [&] { return choose_package_on(*link, ctx, settings); });
  if (!chosen) return std::unexpected(chosen.error());
  return link;
}

// With the vendor's key the signature comes first, and may make the rest needless: an
// unchanged package skipped, a release signed earlier than the installed one refused, a
// release in stages that has not reached this machine's group yet. None of them then costs
// a byte of the package. A refused signature skips the installation without QUIT: its
// fetch may have broken off mid-reply. The value: the signature as received, for the roads
// below to check the package against; none without a key.
run::StepResult<std::optional<std::string>> signature_first(SourceLink& link, run::RunContext& ctx,
                                                            const run::UpdaterSettings& settings) {
  if (settings.signing_key.empty()) return std::nullopt;
  auto signature = run::timed("firma", [&] { return fetch_signature_on(link, ctx, settings); });
  if (!signature) return retrieval::refuse_package_signature(signature.error().reason);
  PackageVerdict verdict = judge_package_signature(*signature, ctx.exe_path, settings);
  if (verdict.kind == PackageVerdict::Kind::Unchanged && settings.skip_unchanged) {
    platform::console::out(util::format("✅ La aplicación ya está al día: {}\n", verdict.text));
    close_link(link, ctx);
    return run::stop(run::Stop::Kind::UpToDate, "la aplicación ya estaba al día");
  }
  if (verdict.kind == PackageVerdict::Kind::Refused)
    return retrieval::refuse_package_signature(verdict.text);
  // The installed release itself never waits for its turn again.
  if (verdict.kind == PackageVerdict::Kind::Changed && verdict.vendor_comment) {
    if (auto due = wait_for_group(*verdict.vendor_comment, ctx, settings); !due) {
      close_link(link, ctx);
      return std::unexpected(due.error());
    }
  }
  return std::move(*signature);
}

// The delta road gave way: the full download follows, on the link the road leaves ready.
struct FullDownloadNext {};

// Only the entries that differ from the installed files, when the manifest allows. Giving
// way is a value: the full download then follows on `link`, which this road replaces with a
// fresh one when a transfer cut off mid-reply left an FTP session out of step.
run::StepResult<std::variant<FetchedPackage, FullDownloadNext>> take_delta_road(
    SourceLink& link, const run::Source& source, run::RunContext& ctx,
    const run::UpdaterSettings& settings, const std::string& signature) {
  auto delta = run::timed("actualización parcial", [&] {
    if (auto* ftp = std::get_if<FtpLink>(&link))
      return delta_road::update_by_delta(ftp->session, ctx, settings, signature);
    return delta_road::update_by_delta_https(source, ctx, settings, signature);
  });
  if (delta) {
    close_link(link, ctx);
    FetchedPackage package;
    package.road = delta->nothing_to_move ? FetchedPackage::Road::DeltaNothingChanged
                                          : FetchedPackage::Road::DeltaStaged;
    package.signature = std::move(delta->signature);
    return package;
  }
  if (delta.error() == delta_road::GiveWay::OnAFreshSession) {
    auto fresh = run::timed("conexión", [&] { return open_link(source, ctx, settings); });
    if (!fresh) return std::unexpected(fresh.error());
    link = std::move(*fresh);
    if (auto chosen = choose_package_on(link, ctx, settings); !chosen)
      return std::unexpected(chosen.error());
  }
  return FullDownloadNext{};
}

// The whole package. With the vendor's key (`signature`, fetched first), it is hashed as it
// arrives and its signature checked before anything of it is opened. A broken transfer can
// leave the control connection mid-reply: the stop it brings comes before the QUIT, and so
// does a refused signature.
run::StepResult<FetchedPackage> download_in_full(SourceLink& link, run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 const std::optional<std::string>& signature) {
  std::optional<signing::FileHasher> hasher;
  if (signature) hasher.emplace();
  FetchedPackage package;
  auto file = run::timed("descarga", [&] {
    return download_on(link, ctx, settings, hasher ? &*hasher : nullptr,
                       signature ? &*signature : nullptr, &package.pieced);
  });
  if (!file) return std::unexpected(file.error());
  package.road = FetchedPackage::Road::FullDownload;
  package.file = std::move(*file);
  if (hasher) {
    auto checked = run::timed("firma", [&] {
      return retrieval::check_fetched_package_signature(settings, *signature, hasher->finish());
    });
    if (!checked && package.pieced) {
      drop_pieced_package(ctx, "La firma rechaza el paquete reanudado", std::move(package.file));
      return download_in_full(link, ctx, whole_download_settings(settings), signature);
    }
    if (!checked) return std::unexpected(checked.error());
    package.signature = std::move(*checked);
  }

  close_link(link, ctx);
  return package;
}

// Steps 2 and 3 from one source. The link is dropped when this returns, on every road, so a
// connection never outlives its use (and is never inherited by the application that a launch
// starts); dropping it closes the connection without QUIT.
run::StepResult<FetchedPackage> retrieve_from(const run::Source& source, run::RunContext& ctx,
                                              const run::UpdaterSettings& run_settings,
                                              const OwnPathSource& own_path,
                                              bool& self_update_settled) {
  const run::UpdaterSettings settings = settings_for_source(source, run_settings);
  auto link = connect_and_update(source, ctx, settings, own_path, self_update_settled);
  if (!link) return std::unexpected(link.error());

  auto signature = signature_first(*link, ctx, settings);
  if (!signature) return std::unexpected(signature.error());

  if (settings.delta_updates && *signature) {
    auto delta = take_delta_road(*link, source, ctx, settings, **signature);
    if (!delta) return std::unexpected(delta.error());
    if (auto* staged = std::get_if<FetchedPackage>(&*delta)) return std::move(*staged);
  }
  auto package = download_in_full(*link, ctx, settings, *signature);
  if (package) package->source = source;
  return package;
}

}  // namespace

run::StepResult<FetchedPackage> retrieve_package(run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 const OwnPathSource& own_path) {
  auto sources = run::run_sources(settings.sources, !settings.signing_key.empty(),
                                  settings.server_host, settings.server_port);
  if (!sources) return run::fail_to_error_mode(sources.error().text());
  bool self_update_settled = false;
  // The one built-in server: its failures are the run's own, as they always were.
  if (settings.sources.empty())
    return retrieve_from(sources->front(), ctx, settings, own_path, self_update_settled);

  using Served = run::StepResult<FetchedPackage>;
  auto served = first_source_that_serves<Served>(
      *sources, [&](const run::Source& source) -> std::expected<Served, std::string> {
        Served fetched = retrieve_from(source, ctx, settings, own_path, self_update_settled);
        if (fetched || !is_source_failure(fetched.error())) return fetched;
        // What went wrong with this source is no concern of the next one's package.
        ctx.pending_failure.reset();
        return std::unexpected(std::move(fetched.error().text));
      });
  if (!served) return run::fail_to_error_mode(every_source_failed_text(served.error()));
  return std::move(*served);
}

namespace {

install::PackageFile package_file(const FetchedPackage& package) {
  return package.road == FetchedPackage::Road::FullDownload ? install::PackageFile::Written
                                                            : install::PackageFile::NeverWritten;
}

// Step 4 for a whole package. Give the file a moment before closing it and reading it back.
// A package checked against its signature stays open instead, guarded, and is read through
// its handle.
run::StepResult<> extract_fetched(run::RunContext& ctx, const run::UpdaterSettings& settings,
                                  FetchedPackage& package) {
  platform::console::out("Esperando a que el archivo se libere completamente...\n");
  run::timed("espera tras la descarga",
             [&] { platform::sleep_for(std::chrono::seconds(settings.release_wait_secs)); });
  std::optional<platform::File> held(std::move(package.file));
  if (settings.signing_key.empty()) held.reset();

  auto extracted = run::timed("descompresión", [&] {
    return install::extract_package(ctx, settings, held ? &*held : nullptr);
  });
  held.reset();  // the cleanup and the finish step remove the file by name
  return extracted;
}

// The package once more, whole, from the source it came from, on a connection of its own:
// the one it came on is closed. Without the vendor's key (the only case that comes here)
// there is no signature to fetch.
run::StepResult<FetchedPackage> fetch_whole_again(const run::Source& source,
                                                  run::RunContext& ctx,
                                                  const run::UpdaterSettings& run_settings) {
  const run::UpdaterSettings settings = settings_for_source(source, run_settings);
  auto link = run::timed("conexión", [&] { return open_link(source, ctx, settings); });
  if (!link) return std::unexpected(link.error());
  if (auto chosen = choose_package_on(*link, ctx, settings); !chosen)
    return std::unexpected(chosen.error());
  return download_in_full(*link, ctx, whole_download_settings(settings), std::nullopt);
}

// The run's steps after the lock (see run.h): from the postponement check to the final
// check. A value: the package is installed, and the launch comes next.
run::StepResult<> update_application(run::RunContext& ctx, const run::UpdaterSettings& settings,
                                     const OwnPathSource& own_path) {
  if (auto due = check_postponement(settings); !due) return due;              // step 1
  if (auto left = check_leftover_package(ctx, settings); !left) return left;  // step 3

  auto package = retrieve_package(ctx, settings, own_path);  // steps 2 and 3
  if (!package) return std::unexpected(package.error());

  if (package->road == FetchedPackage::Road::FullDownload) {  // step 4
    auto extracted = extract_fetched(ctx, settings, *package);
    if (!extracted && extraction_may_be_the_pieces(package->pieced, extracted.error(), settings)) {
      drop_pieced_package(ctx, "El paquete reanudado no se pudo descomprimir");
      const run::Source from = package->source;
      package = fetch_whole_again(from, ctx, settings);
      if (!package) return std::unexpected(package.error());
      extracted = extract_fetched(ctx, settings, *package);
    }
    if (!extracted) return extracted;
  }

  if (package->road != FetchedPackage::Road::DeltaNothingChanged) {  // step 5
    auto moved = run::timed("movimiento", [&] { return install::move_into_place(ctx, settings); });
    if (!moved) return moved;
  }

  // The signature is recorded only once the new files are in place and found.
  auto checked = run::timed("limpieza y verificación", [&] {
    return install::cleanup_and_check(ctx, settings, package_file(*package));
  });
  if (!checked) return checked;
  if (!package->signature.empty()) record_installed_signature(package->signature, settings);
  return {};
}

}  // namespace

namespace {

// The steps in order (see run.h), with the folder's lock taken into `lock`, where the caller
// holds it until the run's last line is written. Returns how the process must end, or the
// Fatal stop that ends the run without a launch.
run::StepResult<run::RunEnd> walk_steps(const std::vector<std::string>& args,
                                        const run::UpdaterSettings& settings,
                                        const OwnPathSource& own_path, RunLog& log,
                                        std::optional<LockTaken>& lock) {
  run::RunContext ctx;

  show_banner();  // step 1

  if (auto identified = establish_identity(ctx, args, settings, own_path); !identified)
    return std::unexpected(identified.error());

  // Nothing in the folder changes before the lock is ours: another updater may be at work.
  // The log is ours to rotate while we hold it; a run that could not take it still appends.
  run::StepStart started = run::step_start();
  auto taken = take_run_lock(settings);
  log.start_writing(taken.has_value());
  if (!taken || taken->waited) run::note_step_time("espera del bloqueo", started);
  if (!taken)
    return launch::launch_application(text_for_application(ctx, &taken.error()), ctx.exe_path,
                                      settings);
  lock = std::move(*taken);

  // A move cut off in an earlier run (power loss, a killed updater) left the application
  // half old, half new. Put it back together before anything else, since a postponed run
  // or an unreachable server would otherwise start it as it is. Holding the lock, we know
  // that no live updater is moving files here: a pending backup is a dead one's. That holds
  // for a run that waited too: the updater it waited for may have been killed mid-move.
  install::MoveBackup::recover(run::kBackupRoot);

  // The updater we waited for has just brought the application up to date.
  if (lock->waited)
    return with_reason("otra copia del actualizador acababa de actualizar", finish(ctx, settings));

  run::StepResult<> updated = update_application(ctx, settings, own_path);
  if (updated) return with_reason("actualización instalada", finish(ctx, settings));  // step 6
  const run::Stop& stop = updated.error();
  switch (stop.kind) {
    case run::Stop::Kind::LaunchInErrorMode:
      return launch::launch_application(text_for_application(ctx, &stop), ctx.exe_path,
                                        settings);
    case run::Stop::Kind::Fatal:
      return std::unexpected(stop);
    case run::Stop::Kind::Restarted:
      // The restarted updater must find the folder free, whenever this process ends.
      lock->lock.release();
      log.stop_rotating();
      return run::RunEnd{0, "el actualizador nuevo se inició en su lugar"};
    case run::Stop::Kind::Postpone:
      write_postponement_marker(settings);  // the end of step 4
      return with_reason("descompresión fallida, actualización pospuesta",
                         finish(ctx, settings, &stop));
    case run::Stop::Kind::UpToDate:
    case run::Stop::Kind::NotYet:
      return with_reason(stop.text, finish(ctx, settings, &stop));
    case run::Stop::Kind::SkipInstallation:
    case run::Stop::Kind::NotFoundAfterMove:
      break;
  }
  return finish(ctx, settings, &stop);
}

}  // namespace

run::RunEnd run_sequence(const std::vector<std::string>& args,
                         const run::UpdaterSettings& settings, const OwnPathSource& own_path,
                         RunLog& log) {
  // The lock outlives the last line, so that an updater waiting for it writes its own run
  // after this one's whole.
  std::optional<LockTaken> lock;
  auto end = walk_steps(args, settings, own_path, log, lock);
  if (!end) {
    platform::console::err(util::format("Error: {}\n", end.error().text));
    end = run::RunEnd{1, "error: " + end.error().text};
  }
  platform::console::note(util::format("🏁 Resultado: {}; estado de salida {}\n", end->outcome,
                                       end->exit_status));
  log.start_writing(/*may_rotate=*/false);  // a run that ended before the lock
  return std::move(*end);
}

int run_main(const std::vector<std::string>& args, const run::UpdaterSettings& settings,
             const OwnPathSource& own_path) {
  RunLog log(log_options(settings));
  platform::console::note(log_header(platform::local_time(platform::now()),
                                     app_name_from_args(args, settings), settings));
  return run_sequence(args, settings, own_path, log).exit_status;
}

}  // namespace driver
