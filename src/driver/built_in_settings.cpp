#include "driver/built_in_settings.h"

// The build passes these from its cache settings (UPDATER_SERVER_HOST and friends).
#ifndef VELMORA_SERVER_HOST
#error "VELMORA_SERVER_HOST must be set by the build"
#endif

namespace driver {

run::UpdaterSettings built_in_settings() {
  run::UpdaterSettings s;
  s.server_host = VELMORA_SERVER_HOST;
  s.server_port = VELMORA_SERVER_PORT;
  s.sources = VELMORA_SOURCES;
  s.ftp_password = VELMORA_FTP_PASSWORD;
  s.archive_password = VELMORA_ARCHIVE_PASSWORD;
  s.default_app_name = VELMORA_APP_NAME;
  s.signing_key = VELMORA_SIGNING_KEY;
  s.skip_unchanged = VELMORA_SKIP_UNCHANGED;
  s.delta_updates = VELMORA_DELTA;
  s.copy_chunk_bytes = VELMORA_COPY_CHUNK_BYTES;
  s.updater_version = VELMORA_VERSION;
#if !VELMORA_RESUME
  // Without UPDATER_RESUME a download cut off ends the run as it always has: nothing is
  // asked for again, and nothing is kept for the next start.
  s.download_resumes = 0;
  s.cut_download_max_age_secs = 0;
#endif
#ifdef VELMORA_SHORT_WAITS
  // Only the test builds of the updater (never a vendor's: CMakeLists.txt sets this for
  // them alone): the end-to-end tests whose point is not a wait would otherwise sleep
  // through 13 s of every installation and 30 s of every failed extraction.
  s.release_wait_secs = 0;
  s.settle_wait_secs = 0;
  s.available_pause_secs = 0;
  s.retry_wait_step_secs = 0;
  s.availability_pause_ms = 50;
#endif
#ifdef VELMORA_SHORT_BOUNDS
  // Only the test builds that follow a list of sources: a source that never answers costs
  // the test a second, not the shipped five.
  s.connect_timeout_secs = 1;
  s.inactivity_timeout_secs = 2;
  s.reply_timeout_ms = 2000;
#endif
  return s;
}

}  // namespace driver
