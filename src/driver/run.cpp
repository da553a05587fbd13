#include "driver/run.h"

#include <chrono>
#include <optional>

#include "driver/banner.h"
#include "driver/installed_signature.h"
#include "driver/leftover_package.h"
#include "driver/postponement.h"
#include "driver/run_lock.h"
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
#include "selfupdate/self_update.h"
#include "util/format.h"

namespace driver {

namespace {

// Step 15: removes a package archive that is still there and launches with the pending
// failure.
RunEnd finish(RunContext& ctx, const UpdaterSettings& settings) {
  if (!ctx.package_name.empty() && platform::path_exists(ctx.package_name)) {
    if (platform::remove_file(ctx.package_name)) {
      console::out(util::format("Archivo eliminado: {}\n", ctx.package_name));
    } else {
      console::out(util::format("No se pudo eliminar el archivo: {}\n", ctx.package_name));
    }
  }
  return launch::launch_application(ctx.error_flag, std::move(ctx.error_message), ctx.exe_path, settings);
}

RunEnd launch_aborted(const RunContext& ctx, const Abort& abort, const UpdaterSettings& settings) {
  return launch::launch_application(true, abort.text, ctx.exe_path, settings);
}

}  // namespace

// The session is dropped when this returns, on every road, so a connection never outlives
// its use (and is never inherited by the application that a launch starts); dropping it
// closes the connection without QUIT.
StepOutcome retrieve_package(RunContext& ctx, const UpdaterSettings& settings,
                             const OwnPathSource& own_path,
                             std::optional<platform::File>& local_file, bool& restarted) {
  std::optional<ftp::FtpSession> session;
  StepOutcome opened = retrieval::open_ftp_session(settings, session);  // step 5
  if (!std::holds_alternative<Proceed>(opened)) return opened;

  // Step 6: the self-update looks the updater's own path up on its own.
  if (auto path = own_path(); !path) {
    console::err("No se pudo obtener la ruta del ejecutable actual para auto-actualizacion.\n");
  } else {
    selfupdate::SelfUpdateResult update =
        selfupdate::check_self_update(*session, *path, ctx.app_name, settings);
    if (std::holds_alternative<selfupdate::SelfUpdateStarted>(update)) {
      restarted = true;
      return Proceed{};
    }
    if (auto* failed = std::get_if<selfupdate::SelfUpdateFailed>(&update))
      console::err(util::format("No se pudo comprobar auto-actualizacion: {}\n", failed->text));
  }

  StepOutcome folder = retrieval::choose_package_folder(*session, ctx, settings);  // step 7
  if (!std::holds_alternative<Proceed>(folder)) return folder;

  // Unchanged packages skipped: the signature comes first, and may make the rest needless.
  std::optional<std::string> fetched;
  if (settings.skip_unchanged && !settings.signing_key.empty()) {
    auto signature = retrieval::fetch_signature(*session, ctx.package_name);
    if (!signature) {
      retrieval::refuse_package_signature(ctx, signature.error());
      return Proceed{};
    }
    PackageVerdict verdict = judge_package_signature(*signature, ctx.exe_path, settings);
    if (verdict.kind == PackageVerdict::Kind::Unchanged) {
      console::out(util::format("✅ La aplicación ya está al día: {}\n", verdict.text));
      retrieval::close_ftp_session(*session, ctx);
      ctx.up_to_date = true;
      return Proceed{};
    }
    if (verdict.kind == PackageVerdict::Kind::Refused) {
      retrieval::refuse_package_signature(ctx, verdict.text);
      return Proceed{};
    }
    fetched = std::move(*signature);
  }

  // With the vendor's key, the package is hashed as it arrives and its signature checked
  // before anything of it is opened.
  std::optional<signing::FileHasher> hasher;
  if (!settings.signing_key.empty()) hasher.emplace();
  StepOutcome downloaded = retrieval::download_package(*session, ctx, settings, local_file,
                                                       hasher ? &*hasher : nullptr);  // 8
  if (!std::holds_alternative<Proceed>(downloaded)) return downloaded;
  if (hasher && !ctx.package_broken) {
    if (fetched)
      retrieval::check_fetched_package_signature(ctx, settings, *fetched, hasher->finish());
    else
      retrieval::check_package_signature(*session, ctx, settings, hasher->finish());
  }
  // A broken transfer can leave the control connection mid-reply: no QUIT after it. Nor
  // after a refused signature, whose fetch may have broken off the same way.
  if (ctx.package_broken) return Proceed{};

  retrieval::close_ftp_session(*session, ctx);  // step 9
  return Proceed{};
}

std::expected<RunEnd, Fatal> run_sequence(const std::vector<std::string>& args,
                                          const UpdaterSettings& settings,
                                          const OwnPathSource& own_path) {
  RunContext ctx;

  show_banner();  // step 1

  if (StepOutcome o = establish_identity(ctx, args, settings, own_path);  // step 2
      auto* fatal = std::get_if<Fatal>(&o))
    return std::unexpected(*fatal);

  // Nothing in the folder changes before the lock is ours: another updater may be at work.
  LockOutcome locked = take_run_lock(settings);
  if (auto* abort = std::get_if<Abort>(&locked)) return launch_aborted(ctx, *abort, settings);
  LockTaken& lock = std::get<LockTaken>(locked);

  // A move cut off in an earlier run (power loss, a killed updater) left the application
  // half old, half new. Put it back together before anything else, since a postponed run
  // or an unreachable server would otherwise start it as it is. Holding the lock, we know
  // that no live updater is moving files here: a pending backup is a dead one's. That holds
  // for a run that waited too: the updater it waited for may have been killed mid-move.
  install::MoveBackup::recover(install::kBackupRoot);

  // The updater we waited for has just brought the application up to date.
  if (lock.waited) return launch::launch_application(false, std::string(), ctx.exe_path, settings);

  if (check_postponement(settings))  // step 3
    return launch::launch_application(false, std::string(), ctx.exe_path, settings);

  if (StepOutcome o = check_leftover_package(ctx, settings);  // step 4
      auto* abort = std::get_if<Abort>(&o))
    return launch_aborted(ctx, *abort, settings);

  std::optional<platform::File> local_file;
  bool restarted = false;
  StepOutcome retrieved = retrieve_package(ctx, settings, own_path, local_file, restarted);
  if (restarted) {
    // The restarted updater must find the folder free, whenever this process ends.
    lock.lock.release();
    return RunEnd{0};
  }
  if (auto* abort = std::get_if<Abort>(&retrieved)) return launch_aborted(ctx, *abort, settings);
  if (auto* fatal = std::get_if<Fatal>(&retrieved)) return std::unexpected(*fatal);
  // Nothing new on the server: no waits, no installation, the application as it is.
  if (ctx.up_to_date) return finish(ctx, settings);
  // A package that came short or long, or whose signature failed, is not extracted and does
  // not postpone updating. Its file is closed first, so that the finish step can remove it.
  if (ctx.package_broken) {
    local_file.reset();
    return finish(ctx, settings);
  }

  // Step 10: give the file a moment before closing it and reading it back. A package checked
  // against its signature stays open instead, guarded, and is read through its handle.
  console::out("Esperando a que el archivo se libere completamente...\n");
  platform::sleep_for(std::chrono::seconds(settings.release_wait_secs));
  if (settings.signing_key.empty()) local_file.reset();

  install::ExtractionOutcome extracted =
      install::extract_package(ctx, settings, local_file ? &*local_file : nullptr);  // step 11
  local_file.reset();  // the cleanup and the finish step remove the file by name
  if (auto* abort = std::get_if<Abort>(&extracted)) return launch_aborted(ctx, *abort, settings);
  if (std::holds_alternative<install::ExtractionFailed>(extracted)) {
    write_postponement_marker(settings);  // step 12
    return finish(ctx, settings);
  }

  install::MoveOutcome moved = install::move_into_place(ctx, settings);  // step 13
  if (auto* abort = std::get_if<Abort>(&moved)) return launch_aborted(ctx, *abort, settings);
  if (std::holds_alternative<install::MoveFailed>(moved)) return finish(ctx, settings);

  // Step 14. The signature is recorded only once the new files are in place and found.
  if (install::cleanup_and_check(ctx, settings) && !ctx.package_signature.empty())
    record_installed_signature(ctx.package_signature, settings);
  return finish(ctx, settings);  // step 15
}

int run_main(const std::vector<std::string>& args, const UpdaterSettings& settings,
             const OwnPathSource& own_path) {
  auto end = run_sequence(args, settings, own_path);
  if (!end) {
    console::err(util::format("Error: {}\n", end.error().description));
    return 1;
  }
  return end->exit_status;
}

}  // namespace driver
