// The updater's built-in settings. Nothing is read at run time: the values are compiled in,
// and the driver receives them as a value so that tests can run the same sequence with
// short waits or another server.
#ifndef VELMORA_DRIVER_SETTINGS_H_
#define VELMORA_DRIVER_SETTINGS_H_

#include <cstdint>
#include <string>

struct UpdaterSettings {
  // Identity and paths.
  std::string default_app_name = "tarvion";
  std::string temp_folder_name = "temp";
  std::string internal_folder = "_internal";

  // Postponement after a failed extraction.
  std::string marker_file = "posponer.update";
  int64_t postpone_secs = 86400;
  std::string marker_text = "pospuesto por errores de descompresión\n";

  // Update server. Host, port and password are build settings (see the README).
  std::string server_host;
  uint16_t server_port = 2121;
  int connect_timeout_secs = 5;
  /// Silence on a control or data connection after which it counts as broken, so that a
  /// server that stops answering cannot keep the application from starting.
  int inactivity_timeout_secs = 60;
  std::string ftp_user = "anonymous";
  std::string ftp_password;

  // Waits and retries of the installation.
  int release_wait_secs = 2;
  int availability_probes = 10;
  int availability_pause_ms = 500;
  int availability_timeout_secs = 5;
  std::string staging_folder_name = "temp_zip";
  int settle_wait_secs = 10;
  int extraction_attempts = 3;
  int retry_wait_step_secs = 5;
  int available_pause_secs = 1;
  std::string archive_password;
  /// Base64 line of the vendor's minisign public key; empty: packages are not signature-checked.
  std::string signing_key;
  std::string probe_file = "test_permisos.txt";
  std::string probe_text = "permisos_test";

  // Self-update and download.
  std::string self_update_folder = "temp";
  size_t copy_chunk_bytes = 8192;
  std::string progress_template =
      "[{elapsed_precise}] [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})";
  std::string progress_chars = "##-";
};

/// The settings this build was made with.
UpdaterSettings built_in_settings();

#endif  // VELMORA_DRIVER_SETTINGS_H_
