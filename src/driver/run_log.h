// The run's log: what each run did, kept in the working folder for the vendor's support.
//
// When an update fails at a customer's, the console closes as the application starts, and the
// log is what is left to read. Each run appends to it, every line prefixed by the seconds
// since the run began: a first line with the moment, the updater's version, the package and
// the build's features; every console message, as the console's filter shows it (a server's
// escapes included); notes the console does not show (the download's last state, how long the
// steps took); and a last line with the run's outcome and exit status. No step knows of it:
// the log is the console's copy (platform::console::set_copy).
//
// Never in the way: a log that cannot be opened or written costs one console line, once, and
// the run goes on as it would without it. Never unbounded: a run that holds the folder's lock
// and finds the log full renames it to the old log (replacing an older one) and starts a new
// one, so the two hold at most twice the bound, the newest runs in the log itself. A run
// starts the new file when the old one is three quarters full, so that its own lines stay
// together; later in the run, a line that would pass the bound starts one too.
//
// Two updaters may write at once (one waits for the other's lock): every line is appended in
// one write at the end of the file as it then is, so lines never mix. The lines a run shows
// before it knows whether it holds the lock are held back until then, so that its rotation
// comes before its first line.
#ifndef VELMORA_DRIVER_RUN_LOG_H_
#define VELMORA_DRIVER_RUN_LOG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error.h"
#include "run/settings.h"

namespace driver {

struct LogOptions {
  std::string path;
  std::string old_path;
  uint64_t max_bytes = 1u << 20;
  /// Texts that never reach the log (the passwords): each is written as "***".
  std::vector<std::string> secrets;
};
/// The run's log as the settings name it, the build's passwords kept out.
LogOptions log_options(const run::UpdaterSettings& settings);

class RunLog : public platform::console::Copy {
 public:
  /// Becomes the console's copy until destroyed, and holds what it receives until
  /// start_writing().
  explicit RunLog(LogOptions options);
  ~RunLog() override;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void copy(platform::console::Stream stream, std::string_view shown) override;

  /// Writes what was held back, and from then on every message as it comes. `may_rotate`:
  /// this run holds the folder's lock, so the log is its to rotate. Later calls do nothing.
  void start_writing(bool may_rotate);
  /// The lock is let go (the updater restarts as a new one): no more rotation.
  void stop_rotating() { may_rotate_ = false; }

 private:
  enum class State { Holding, Writing, Failed };
  void add_lines(std::string_view text);
  void append(const std::vector<std::string>& lines, bool first);
  void give_up(const platform::SysError& error);

  LogOptions options_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  State state_ = State::Holding;
  bool may_rotate_ = false;
  std::vector<std::string> held_;
  platform::console::Copy* previous_ = nullptr;
};

/// The run's first line: "▶ 2026-12-17 16:39:52 +01:00 · velmora_pull 1.1 · paquete:
/// tarvion.zip · firma: no · omitir sin cambios: no · delta: no".
std::string log_header(const platform::LocalTime& when, std::string_view app_name,
                       const run::UpdaterSettings& settings);

/// `text` with every occurrence of a secret written as "***". A secret that starts or ends
/// with a letter or digit is taken only where it is not part of a longer word or number
/// ("4170", "0.417"), so that a short numeric password does not eat sizes and times.
std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace driver

#endif  // VELMORA_DRIVER_RUN_LOG_H_
