// The updater's settings, as one record. Nothing is read at run time: the driver bakes the
// build's values in (driver/built_in_settings.h) and passes them on as a value, so that tests can run
// the same sequence with short waits or another server.
#ifndef VELMORA_RUN_SETTINGS_H_
#define VELMORA_RUN_SETTINGS_H_

#include <cstdint>
#include <string>

namespace run {

struct UpdaterSettings {
  // Identity and paths. The default application name is a build setting (see the README).
  /// Name served when the updater is started without an argument (identity).
  std::string default_app_name = "tarvion";
  /// Name of the folder a self-updating copy runs from; identity steps out of it once.
  std::string temp_folder_name = "temp";
  /// Folder of the application's own files: its presence means installed (leftover-package
  /// check, cleanup), and the launch hides it.
  std::string internal_folder = "_internal";

  // One updater at a time per application folder.
  /// The lock file, in the working folder: only the run that holds it changes the folder.
  std::string lock_file = "actualizacion.lock";
  /// Seconds a second updater waits for the lock before it gives up (error-mode launch).
  int lock_wait_secs = 600;
  /// Milliseconds between two tries at the lock while another updater holds it.
  int lock_poll_ms = 250;

  // The run's log, for the vendor's support: what each run did, appended by every run.
  /// The log, in the working folder.
  std::string log_file = "actualizacion.log";
  /// What the log becomes when it is full, replacing an older one: the two hold the latest
  /// runs, and never more than twice log_max_bytes.
  std::string old_log_file = "actualizacion.log.1";
  /// Bytes the log may hold before a run that holds the lock starts a new one.
  uint64_t log_max_bytes = 1u << 20;
  /// The updater's version, shown in the log's first line of each run (a build setting).
  std::string updater_version;

  // Postponement after a failed extraction.
  /// File name of the postponement marker, in the working folder (postponement).
  std::string marker_file = "posponer.update";
  /// Seconds after a failed extraction during which runs skip updating (postponement).
  int64_t postpone_secs = 86400;
  /// Text written into the marker (postponement).
  std::string marker_text = "pospuesto por errores de descompresión\n";

  // Update server. Host, port and password are build settings (see the README).
  /// Host name or address of the update server (FTP session).
  std::string server_host;
  /// Control port of the update server (FTP session).
  uint16_t server_port = 2121;
  /// The build's UPDATER_SOURCES as written (run/sources.h reads it); empty: the one FTP
  /// server above.
  std::string sources;
  /// Seconds a connection to the server may take to open (FTP session).
  int connect_timeout_secs = 5;
  /// Silence on a control or data connection after which it counts as broken, so that a
  /// server that stops answering cannot keep the application from starting.
  int inactivity_timeout_secs = 60;
  // What a hostile or broken server may cost. Replies and listings come from the server, so
  // their sizes are capped (the updater's memory stays small), and time limits count from
  // the start of a reply or a transfer, so that a trickle of bytes cannot hold the run.
  /// Milliseconds a whole reply may take, from when its reading began.
  int reply_timeout_ms = 60000;
  /// Bytes of one reply of the server, every line of it.
  size_t max_reply_bytes = 65536;
  /// Bytes of one line of a folder listing.
  size_t max_listing_line_bytes = 65536;
  /// Lines of one folder listing.
  size_t max_listing_lines = 100000;
  /// Bytes of one folder listing, line ends included.
  uint64_t max_listing_bytes = 16u << 20;
  /// Bytes a transfer (listing or download) must receive in every window of
  /// transfer_window_ms; a slower one fails (0: no minimum).
  uint64_t min_transfer_bytes = 1024;
  /// Milliseconds of the window in which a transfer must receive min_transfer_bytes.
  int transfer_window_ms = 60000;
  /// User name sent at login (FTP session).
  std::string ftp_user = "anonymous";
  /// Password sent at login (FTP session).
  std::string ftp_password;

  // Waits and retries of the installation.
  /// Seconds the driver waits after the download before closing the package file.
  int release_wait_secs = 2;
  /// Probes of the package before an extraction attempt gives up on it (availability).
  int availability_probes = 10;
  /// Milliseconds between two probes; probes x pause is the wait the message names.
  int availability_pause_ms = 500;
  /// Folder the package is extracted into before the move (extraction, move, cleanup).
  std::string staging_folder_name = "temp_zip";
  /// Seconds the extraction waits before its first attempt, for the package to settle.
  int settle_wait_secs = 10;
  /// Extraction attempts before the run gives up and postpones updating.
  int extraction_attempts = 3;
  /// Bytes kept free beyond the package's declared contents when checking the disk before
  /// extracting: room for the move's backup folder (the replaced files are renamed into it,
  /// on the same volume, so they take no new space) and the marker.
  uint64_t extraction_space_reserve_bytes = 1u << 20;
  /// Seconds added to the wait after each failed extraction attempt (5, 10, ...).
  int retry_wait_step_secs = 5;
  /// Seconds the extraction pauses once the package is readable, before opening it.
  int available_pause_secs = 1;
  /// Password of the package archives, three digits (extraction).
  std::string archive_password;
  /// Base64 line of the vendor's minisign public key; empty: packages are not signature-checked.
  std::string signing_key;
  /// With a signing key: skip the download and the installation when the package's
  /// signature is byte for byte the one recorded at the last installation.
  bool skip_unchanged = false;
  /// With a signing key: when the package changed, fetch only the entries whose contents
  /// differ from the installed files, as the package's signed manifest lists them, and fall
  /// back to the whole package when that road fails.
  bool delta_updates = false;
  /// The signature of the installed package, in the working folder (with a signing key).
  std::string signature_record = "firma_instalada.minisig";
  /// With a signing key: the file in the working folder that keeps this machine's group for
  /// releases in stages, drawn at random the first time a release in stages comes.
  std::string rollout_group_file = "grupo_actualizacion.txt";
  /// Groups a release in stages reaches one after the other: group g from the release's
  /// signed time plus g times the release's hours.
  int rollout_groups = 7;
  /// File the move writes and removes to check that the working folder is writable.
  std::string probe_file = "test_permisos.txt";
  /// What the move writes into the probe file.
  std::string probe_text = "permisos_test";

  // Self-update and download.
  /// Server folder holding the updater's own new version (self-update).
  std::string self_update_folder = "temp";
  /// Times a package download that broke off or stalled asks for the rest, in the same run.
  int download_resumes = 3;
  /// Seconds a cut download is kept for the next start to go on with; older, it is removed.
  /// 0: none is kept (and the server is not asked for the package's time).
  int64_t cut_download_max_age_secs = 7 * 86400;
  /// Bytes read from the data connection at a time (download, self-update).
  size_t copy_chunk_bytes = 8192;
  /// Layout of the download's progress bar (progress bar).
  std::string progress_template =
      "[{elapsed_precise}] [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})";
  /// Filled, current and empty characters of the progress bar.
  std::string progress_chars = "##-";
};

}  // namespace run

#endif  // VELMORA_RUN_SETTINGS_H_
