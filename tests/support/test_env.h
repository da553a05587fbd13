// Shared helpers for the tests: fixtures, scratch folders, console transcripts and waits.
#ifndef VELMORA_TESTS_SUPPORT_TEST_ENV_H_
#define VELMORA_TESTS_SUPPORT_TEST_ENV_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "run/run_context.h"

namespace test_env {

/// The folder tests/fixtures/make-all filled: env VELMORA_FIXTURES when set, else the
/// build's own (fixtures/ in the build folder, which ctest fills before the tests).
std::string fixtures_dir();
/// Whether fixtures_dir() has been filled.
bool have_fixtures();
/// The command that fills the build's fixture folder, for the failure message.
std::string make_fixtures_command();
/// A fixture's full path; tests that use fixtures start with VELMORA_REQUIRE_FIXTURES().
std::string fixture(const std::string& name);

/// Fails the test, with the command that makes them, when there are no fixtures: a test
/// that cannot look at what it checks must not pass as skipped.
#define VELMORA_REQUIRE_FIXTURES()                                                        \
  if (!test_env::have_fixtures())                                                        \
  GTEST_FAIL() << "no fixtures in " << test_env::fixtures_dir() << "; make them with " \
               << test_env::make_fixtures_command()

/// Reads or writes a whole file (test convenience; aborts the test on failure via gtest).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

/// A file whose every byte says where it lies, so that bytes from the wrong offset show.
std::string numbered_file(size_t size);

/// The texts of the lines of a run's log, without the time each starts with ("[   0.012] ");
/// every line must be whole, with its time and its line end.
std::vector<std::string> log_texts(const std::string& log);

/// A file of the signing fixtures (tests/fixtures/signing.sh), read whole.
std::string signing_fixture(const std::string& name);
/// The second line of a signing fixture's minisign .pub file: the key as a build takes it.
std::string signing_key_line(const std::string& pub_name);

/// A fresh, empty folder under the system temp folder, removed when destroyed. With
/// `enter`, it is also the current folder for its lifetime (the run's working folder).
class ScratchDir {
 public:
  explicit ScratchDir(bool enter = false);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
  std::string previous_dir_;
};

/// Collects every console message while alive, in order, with its stream.
class Transcript : public platform::console::Sink {
 public:
  Transcript();
  ~Transcript() override;
  void write(platform::console::Stream stream, std::string_view text) override;
  /// All messages in order; standard-error ones prefixed with "ERR:".
  std::string all() const;
  std::string out() const;
  std::string err() const;
  void clear() { lines_.clear(); }

 private:
  std::vector<std::pair<platform::console::Stream, std::string>> lines_;
  platform::console::Sink* previous_;
};

/// A stop as one line: its kind, and its text when it has one ("LaunchInErrorMode: <text>",
/// "Fatal: <text>", "SkipInstallation").
std::string stop_text(const run::Stop& stop);

/// A step's result as one line: "Proceed" for a value, else stop_text().
template <typename T>
std::string outcome_text(const run::StepResult<T>& outcome) {
  return outcome ? std::string("Proceed") : stop_text(outcome.error());
}

/// Whether a step stopped the run, and with that kind of stop.
template <typename T>
bool stopped_with(const run::StepResult<T>& outcome, run::Stop::Kind kind) {
  return !outcome && outcome.error().kind == kind;
}

/// Settings for an update server on this machine at `port` (the test servers' password),
/// with short connect and inactivity limits.
run::UpdaterSettings local_server_settings(uint16_t port);

/// A local port where nothing listens: one a listener had a moment ago.
uint16_t closed_port();

/// Records the waits a run asks for instead of spending them.
class RecordingSleeper : public platform::Sleeper {
 public:
  RecordingSleeper();
  ~RecordingSleeper() override;
  void sleep(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    if (after_each) after_each();
  }
  std::vector<std::chrono::milliseconds> waits;
  /// Runs after each wait, as if something happened meanwhile (another process let go).
  std::function<void()> after_each;

 private:
  platform::Sleeper* previous_;
};

/// The time a run sees while this lives: `at`, instead of the system's.
class FixedClock : public platform::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at);
  ~FixedClock() override;
  std::chrono::system_clock::time_point now() override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
  platform::Clock* previous_;
};

}  // namespace test_env

#endif  // VELMORA_TESTS_SUPPORT_TEST_ENV_H_
