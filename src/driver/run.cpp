#include "driver/run.h"

#include <chrono>
#include <optional>

#include "delta_road/delta_update.h"
#include "driver/banner.h"
#include "driver/installed_signature.h"
#include "driver/leftover_package.h"
#include "driver/postponement.h"
#include "driver/rollout.h"
#include "driver/run_lock.h"
#include "driver/run_log.h"
#include "install/cleanup.h"
#include "install/extraction.h"
#include "install/move.h"
#include "install/move_backup.h"
#include "launch/launch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "retrieval/download.h"
#include "retrieval/package_folder.h"
#include "retrieval/package_signature.h"
#include "retrieval/server_session.h"
#include "run/package_name.h"
#include "run/step_time.h"
#include "selfupdate/self_update.h"
#include "util/format.h"

namespace driver {

namespace {

// The launch's outcome, with why the run came to it.
run::RunEnd with_reason(std::string_view reason, run::RunEnd end) {
  end.outcome = std::string(reason) + "; " + end.outcome;
  return end;
}

// Step 15: removes a package archive that is still there and launches with the pending
// failure.
run::RunEnd finish(run::RunContext& ctx, const run::UpdaterSettings& settings) {
  if (!ctx.package_name.empty() && platform::path_exists(ctx.package_name)) {
    if (platform::remove_file(ctx.package_name)) {
      platform::console::out(util::format("Archivo eliminado: {}\n", ctx.package_name));
    } else {
      platform::console::out(
          util::format("No se pudo eliminar el archivo: {}\n", ctx.package_name));
    }
  }
  return launch::launch_application(std::move(ctx.pending_failure), ctx.exe_path, settings);
}

// Step 6, as a step: the self-update looks the updater's own path up on its own. A check
// that fails is reported and the run goes on; a started replacement ends it.
run::StepResult<> update_updater(ftp::FtpSession& session, const run::RunContext& ctx,
                                 const run::UpdaterSettings& settings,
                                 const OwnPathSource& own_path) {
  auto path = own_path();
  if (!path) {
    platform::console::err(
        "No se pudo obtener la ruta del ejecutable actual para auto-actualizacion.\n");
    return {};
  }
  selfupdate::SelfUpdateResult update = run::timed("auto-actualización", [&] {
    return selfupdate::check_self_update(session, *path, ctx.app_name, settings);
  });
  if (std::holds_alternative<selfupdate::SelfUpdateStarted>(update))
    return run::stop(run::Stop::Kind::Restarted);
  if (auto* failed = std::get_if<selfupdate::SelfUpdateFailed>(&update))
    platform::console::err(
        util::format("No se pudo comprobar auto-actualizacion: {}\n", failed->text));
  return {};
}

}  // namespace

// Steps 5 to 9, on one FTP session. The session is dropped when this returns, on every
// road, so a connection never outlives its use (and is never inherited by the application
// that a launch starts); dropping it closes the connection without QUIT.
run::StepResult<FetchedPackage> retrieve_package(run::RunContext& ctx,
                                                 const run::UpdaterSettings& settings,
                                                 const OwnPathSource& own_path) {
  auto connect = [&] { return retrieval::open_ftp_session(settings); };
  auto session = run::timed("conexión", connect);  // step 5
  if (!session) return std::unexpected(session.error());

  if (auto updated = update_updater(*session, ctx, settings, own_path); !updated)  // step 6
    return std::unexpected(updated.error());

  auto chosen = run::timed("carpeta del paquete", [&] {  // step 7
    return retrieval::choose_package_folder(*session, ctx, settings);
  });
  if (!chosen) return std::unexpected(chosen.error());

  // With the vendor's key the signature comes first, and may make the rest needless: an
  // unchanged package skipped, a release signed earlier than the installed one refused, a
  // release in stages that has not reached this machine's group yet. None of them then costs
  // a byte of the package. A refused signature skips the installation without QUIT: its
  // fetch may have broken off mid-reply.
  std::optional<std::string> fetched;
  if (!settings.signing_key.empty()) {
    auto signature =
        run::timed("firma", [&] { return retrieval::fetch_signature(*session, ctx.package_name); });
    if (!signature) return retrieval::refuse_package_signature(ctx, signature.error());
    PackageVerdict verdict = judge_package_signature(*signature, ctx.exe_path, settings);
    if (verdict.kind == PackageVerdict::Kind::Unchanged && settings.skip_unchanged) {
      platform::console::out(util::format("✅ La aplicación ya está al día: {}\n", verdict.text));
      retrieval::close_ftp_session(*session, ctx);
      return run::stop(run::Stop::Kind::UpToDate, "la aplicación ya estaba al día");
    }
    if (verdict.kind == PackageVerdict::Kind::Refused)
      return retrieval::refuse_package_signature(ctx, verdict.text);
    // The installed release itself never waits for its turn again.
    if (verdict.kind == PackageVerdict::Kind::Changed && verdict.vendor_comment) {
      if (auto due = wait_for_group(*verdict.vendor_comment, ctx, settings); !due) {
        retrieval::close_ftp_session(*session, ctx);
        return std::unexpected(due.error());
      }
    }
    fetched = std::move(*signature);
  }

  // Only the entries that differ from the installed files, when the manifest allows; any
  // failure on that road leads here again, to the whole package.
  if (settings.delta_updates && fetched) {
    delta_road::DeltaEnd delta = run::timed("actualización parcial", [&] {
      return delta_road::update_by_delta(*session, ctx, settings, *fetched);
    });
    if (delta.staged) {
      retrieval::close_ftp_session(*session, ctx);
      FetchedPackage package;
      package.signature = std::move(delta.staged->signature);
      package.staged = true;
      package.nothing_to_move = delta.staged->nothing_to_move;
      return package;
    }
    if (!delta.session_usable) {
      // A transfer cut off mid-reply left the connection out of step: start afresh.
      auto fresh = run::timed("conexión", connect);
      if (!fresh) return std::unexpected(fresh.error());
      *session = std::move(*fresh);
      if (auto chosen = retrieval::choose_package_folder(*session, ctx, settings); !chosen)
        return std::unexpected(chosen.error());
    }
  }

  // With the vendor's key, the package is hashed as it arrives and its signature checked
  // before anything of it is opened. A broken transfer can leave the control connection
  // mid-reply: the stop it brings comes before the QUIT, and so does a refused signature.
  std::optional<signing::FileHasher> hasher;
  if (!settings.signing_key.empty()) hasher.emplace();
  auto file = run::timed("descarga", [&] {  // step 8
    return retrieval::download_package(*session, ctx, settings, hasher ? &*hasher : nullptr,
                                       fetched ? &*fetched : nullptr);
  });
  if (!file) return std::unexpected(file.error());
  FetchedPackage package;
  package.file = std::move(*file);
  if (hasher) {
    auto checked = run::timed("firma", [&] {
      return retrieval::check_fetched_package_signature(ctx, settings, *fetched, hasher->finish());
    });
    if (!checked) return std::unexpected(checked.error());
    package.signature = std::move(*checked);
  }

  retrieval::close_ftp_session(*session, ctx);  // step 9
  return package;
}

namespace {

// Steps 3 to 14: from the postponement check to the cleanup. A value: the package is
// installed, and the finish step comes next.
run::StepResult<> update_application(run::RunContext& ctx, const run::UpdaterSettings& settings,
                                     const OwnPathSource& own_path) {
  if (auto due = check_postponement(settings); !due) return due;              // step 3
  if (auto left = check_leftover_package(ctx, settings); !left) return left;  // step 4

  auto package = retrieve_package(ctx, settings, own_path);  // steps 5 to 9
  if (!package) return std::unexpected(package.error());

  if (!package->staged) {
    // Step 10: give the file a moment before closing it and reading it back. A package
    // checked against its signature stays open instead, guarded, and is read through its
    // handle.
    platform::console::out("Esperando a que el archivo se libere completamente...\n");
    run::timed("espera tras la descarga",
               [&] { platform::sleep_for(std::chrono::seconds(settings.release_wait_secs)); });
    std::optional<platform::File> held(std::move(package->file));
    if (settings.signing_key.empty()) held.reset();

    auto extracted = run::timed("descompresión", [&] {  // step 11
      return install::extract_package(ctx, settings, held ? &*held : nullptr);
    });
    held.reset();  // the cleanup and the finish step remove the file by name
    if (!extracted) return extracted;
  }

  if (!package->nothing_to_move) {
    auto moved = run::timed("movimiento", [&] { return install::move_into_place(ctx, settings); });
    if (!moved) return moved;  // step 13
  }

  // Step 14. The signature is recorded only once the new files are in place and found.
  auto checked = run::timed("limpieza y verificación", [&] {
    return install::cleanup_and_check(ctx, settings, !package->staged);
  });
  if (!checked) return checked;
  if (!package->signature.empty()) record_installed_signature(package->signature, settings);
  return {};
}

}  // namespace

namespace {

// The steps in order, with the folder's lock taken into `lock`, where the caller holds it
// until the run's last line is written. Returns how the process must end, or why the run
// ends without a launch (a Fatal stop).
std::expected<run::RunEnd, std::string> walk_steps(const std::vector<std::string>& args,
                                                   const run::UpdaterSettings& settings,
                                                   const OwnPathSource& own_path, RunLog& log,
                                                   std::optional<LockTaken>& lock) {
  run::RunContext ctx;

  show_banner();  // step 1

  if (auto identified = establish_identity(ctx, args, settings, own_path);  // step 2
      !identified)
    return std::unexpected(identified.error().text);

  // Nothing in the folder changes before the lock is ours: another updater may be at work.
  // The log is ours to rotate while we hold it; a run that could not take it still appends.
  run::StepStart started = run::step_start();
  auto taken = take_run_lock(settings);
  log.start_writing(taken.has_value());
  if (!taken || taken->waited) run::note_step_time("espera del bloqueo", started);
  if (!taken) return launch::launch_application(taken.error().text, ctx.exe_path, settings);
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
  if (updated) return with_reason("actualización instalada", finish(ctx, settings));  // step 15
  const run::Stop& stop = updated.error();
  switch (stop.kind) {
    case run::Stop::Kind::LaunchInErrorMode:
      return launch::launch_application(stop.text, ctx.exe_path, settings);
    case run::Stop::Kind::Fatal:
      return std::unexpected(stop.text);
    case run::Stop::Kind::Restarted:
      // The restarted updater must find the folder free, whenever this process ends.
      lock->lock.release();
      log.stop_rotating();
      return run::RunEnd{0, "el actualizador nuevo se inició en su lugar"};
    case run::Stop::Kind::Postpone:
      write_postponement_marker(settings);  // step 12
      return with_reason("descompresión fallida, actualización pospuesta", finish(ctx, settings));
    case run::Stop::Kind::UpToDate:
      return with_reason(stop.text, finish(ctx, settings));
    case run::Stop::Kind::SkipInstallation:
      break;
  }
  return finish(ctx, settings);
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
    platform::console::err(util::format("Error: {}\n", end.error()));
    end = run::RunEnd{1, "error: " + end.error()};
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
