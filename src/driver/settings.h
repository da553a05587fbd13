// The updater's built-in settings. Nothing is read at run time: the values are compiled in,
// and the driver receives them as a value so that tests can run the same sequence with
// short waits or another server.
#ifndef VELMORA_DRIVER_SETTINGS_H_
#define VELMORA_DRIVER_SETTINGS_H_

#include <cstdint>
#include <string>

struct UpdaterSettings {
  // Identity and paths. The default application name is a build setting (see the README).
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
  /// Bytes kept free beyond the package's declared contents when checking the disk before
  /// extracting: room for the move's backup folder (the replaced files are renamed into it,
  /// on the same volume, so they take no new space) and the marker.
  uint64_t extraction_space_reserve_bytes = 1u << 20;
  int retry_wait_step_secs = 5;
  int available_pause_secs = 1;
  std::string archive_password;
  /// Base64 line of the vendor's minisign public key; empty: packages are not signature-checked.
  std::string signing_key;
  /// With a signing key: skip the download and the installation when the package's
  /// signature is byte for byte the one recorded at the last installation.
  bool skip_unchanged = false;
  /// The signature of the installed package, in the working folder (skip_unchanged only).
  std::string signature_record = "firma_instalada.minisig";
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
