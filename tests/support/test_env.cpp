#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <regex>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"

namespace test_env {

std::string fixtures_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VELMORA_FIXTURES"); dir && *dir) return dir;
  std::string dir = VELMORA_DEFAULT_FIXTURES;
#ifdef _WIN32
  // The Windows build runs under Wine here, which shows the build machine's root as Z:.
  if (dir.starts_with("/")) dir = "Z:" + dir;
#endif
  return dir;
}

bool have_fixtures() {
  // make-all fills every subfolder at once; one of them stands for the lot.
  return platform::path_exists(platform::join_path(fixtures_dir(), "zip"));
}

std::string make_fixtures_command() {
  return "tests/fixtures/make-all " + std::string(VELMORA_DEFAULT_FIXTURES) +
         " (or set VELMORA_FIXTURES to a folder it filled)";
}

std::string fixture(const std::string& name) { return platform::join_path(fixtures_dir(), name); }

std::string signing_fixture(const std::string& name) {
  return read_file(fixture("signing/" + name));
}

std::string signing_key_line(const std::string& pub_name) {
  std::string pub = signing_fixture(pub_name);
  // For "comment\nKEY\n" this returns "KEY". Without any line end, npos + 1 wraps to 0 and the
  // whole text is returned.
  size_t start = pub.find('\n') + 1;
  return pub.substr(start, pub.find('\n', start) - start);
}

std::vector<std::string> log_texts(const std::string& log) {
  // Turns "[   0.012] Started\n" into "Started"; a line with no text after the time does not
  // match.
  static const std::regex kLine(R"(\[ *\d+\.\d{3}\] ([^\n]+)\n)");
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // The end lies past the line end, which the pattern requires. A last line cut short therefore
    // fails the check, and is still returned as it stands.
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(start, end - start);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, kLine)) << "not a whole line: " << line;
    texts.push_back(match.empty() ? line : match[1].str());
    start = end;
  }
  return texts;
}

std::string read_file(const std::string& path) {
  auto file = platform::open_for_read(path);
  EXPECT_TRUE(file.has_value()) << "cannot open " << path;
  if (!file) return {};
  std::string content;
  uint8_t buf[65536];
  for (;;) {
    auto n = file->read(buf);
    EXPECT_TRUE(n.has_value()) << "cannot read " << path;
    // Zero bytes is the end of the file; after an error, what was read so far is returned.
    if (!n || *n == 0) break;
    content.append(reinterpret_cast<const char*>(buf), *n);
  }
  return content;
}

void write_file(const std::string& path, const std::string& content) {
  auto written = platform::write_file(path, content);
  EXPECT_TRUE(written.has_value()) << "cannot write " << path << ": "
                                   << (written ? "" : written.error().text());
}

std::string numbered_file(size_t size) {
  std::string s(size, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern. Byte 0 is 0, while byte
  // 256 is (1792 + 1) & 0xff = 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

ScratchDir::ScratchDir(bool enter) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The counter keeps names apart within one process even if the random number repeats.
  path_ = platform::join_path(platform::temp_dir(), "velmora-test-" + std::to_string(rd()) + "-" +
                                                        std::to_string(counter++));
  auto made = platform::create_dirs(path_);
  EXPECT_TRUE(made.has_value()) << path_;
  if (enter) {
    // A non-empty previous_dir_ also tells the destructor that the current folder was changed,
    // hence the "." when it cannot be read.
    previous_dir_ = platform::current_dir().value_or(".");
    EXPECT_TRUE(platform::change_dir(path_).has_value());
  }
}

ScratchDir::~ScratchDir() {
  // Goes back first, because Windows does not remove a folder that is a process's current one.
  if (!previous_dir_.empty()) (void)platform::change_dir(previous_dir_);
  (void)platform::remove_tree(path_);
}

std::string ScratchDir::operator/(const std::string& name) const {
  return platform::join_path(path_, name);
}

Transcript::Transcript() : previous_(platform::console::set_sink(this)) {}
Transcript::~Transcript() {
  platform::console::set_sink(previous_);
}

void Transcript::write(platform::console::Stream stream, std::string_view text) {
  // Copied, since the view need not outlive the call.
  lines_.emplace_back(stream, std::string(text));
}

std::string Transcript::all() const {
  std::string s;
  for (const auto& [stream, text] : lines_) {
    // The prefix goes before a message, not a line: an error message of two lines gets one "ERR:".
    if (stream == platform::console::Stream::Err) s += "ERR:";
    s += text;
  }
  return s;
}

std::string Transcript::out() const {
  std::string s;
  for (const auto& [stream, text] : lines_)
    if (stream == platform::console::Stream::Out) s += text;
  return s;
}

std::string Transcript::err() const {
  std::string s;
  for (const auto& [stream, text] : lines_)
    if (stream == platform::console::Stream::Err) s += text;
  return s;
}

RecordingSleeper::RecordingSleeper() : previous_(platform::set_sleeper(this)) {}
RecordingSleeper::~RecordingSleeper() { platform::set_sleeper(previous_); }

FixedClock::FixedClock(std::chrono::system_clock::time_point at)
    : at_(at), previous_(platform::set_clock(this)) {}
FixedClock::~FixedClock() { platform::set_clock(previous_); }

std::string stop_text(const run::Stop& stop) {
  using Kind = run::Stop::Kind;
  switch (stop.kind) {
    case Kind::LaunchInErrorMode:
      return "LaunchInErrorMode: " + stop.text;
    case Kind::Fatal:
      return "Fatal: " + stop.text;
    case Kind::Restarted:
      return "Restarted";
    case Kind::UpToDate:
      return "UpToDate";
    case Kind::NotYet:
      return "NotYet";
    case Kind::SkipInstallation:
      return "SkipInstallation";
    case Kind::NotFoundAfterMove:
      return "NotFoundAfterMove";
    case Kind::Postpone:
      return "Postpone";
  }
  return "?";
}

run::UpdaterSettings local_server_settings(uint16_t port) {
  run::UpdaterSettings s;
  // An IPv4 literal, so a ScriptedFtpServer started with `ipv6` is not reached through these
  // settings.
  s.server_host = "127.0.0.1";
  s.server_port = port;
  s.connect_timeout_secs = 2;
  s.inactivity_timeout_secs = 1;
  s.ftp_password = "marzipans";
  return s;
}

uint16_t closed_port() {
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
  EXPECT_TRUE(listener.has_value());
  // The port is read before the listener is destroyed on return. Nothing reserves it afterwards,
  // so use it promptly.
  return listener ? listener->local_address()->port : 1;
}

}  // namespace test_env
