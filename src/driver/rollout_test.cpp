// Releases in stages: which group waits for how long, the group kept in the working folder,
// and whole runs in the process against a real FTP server (pyftpdlib), where a machine
// whose turn has not come downloads nothing and starts the application as it is. The clock
// and the group are the test's: a clock installed in place of the system's, and the group
// file written before the run.
#include "driver/rollout.h"

#include <gtest/gtest.h>

#include <optional>

#include "driver/run.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/launch_env.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_signer.h"
#include "tests/support/tree.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/unicode.h"
#else
#include <unistd.h>
#endif

namespace driver {
namespace {

using namespace std::chrono_literals;

const std::string kGroupFile = "grupo_actualizacion.txt";
constexpr int64_t kSignedAt = 1800000000;

// The time a run sees, while it lives.
class TestClock : public platform::Clock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point at)
      : at_(at), previous_(platform::set_clock(this)) {}
  ~TestClock() override { platform::set_clock(previous_); }
  std::chrono::system_clock::time_point now() override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
  platform::Clock* previous_;
};

std::chrono::system_clock::time_point signed_at_plus(std::chrono::seconds elapsed) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kSignedAt) + elapsed);
}

std::string waiting_line(std::chrono::seconds from_signing) {
  return "⏳ La versión nueva llegará a este equipo a partir del " +
         platform::local_date_time(std::chrono::sys_seconds(std::chrono::seconds(kSignedAt)) +
                                   from_signing) +
         "\n";
}

// A link made the way someone else who may write in the folder would make it; false where
// the system (Wine, say) cannot make one.
bool make_symlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  return CreateSymbolicLinkW(platform::to_wide(link).c_str(), platform::to_wide(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
         platform::is_link(link);
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.exe_path = "tarvion.exe";
    test_env::write_file(ctx_.exe_path, "the application");
  }

  // What wait_for_group makes of a release signed with `comment`: the stop's kind (or
  // "Proceed") and what the console got.
  std::pair<std::string, std::string> judge(const std::string& comment) {
    test_env::Transcript transcript;
    auto due = wait_for_group(comment, ctx_, settings_);
    return {test_env::outcome_text(due), transcript.all()};
  }

  test_env::ScratchDir dir_{/*enter=*/true};
  run::RunContext ctx_;
  run::UpdaterSettings settings_;
};

}  // namespace

TEST_F(GroupTest, EachGroupWaitsItsShareOfTheHours) {
  struct Case {
    int group;
    int64_t hours;
    std::chrono::seconds since_signing;
    bool waits;
  } cases[] = {
      {0, 24, 0s, false},             // the first group at once
      {0, 24, -3600s, false},         // even with a clock behind the signing
      {1, 24, 24h - 1s, true},
      {1, 24, 24h, false},
      {3, 1, 2h + 59min, true},
      {3, 1, 3h, false},
      {6, 24, 0s, true},
      {6, 24, 143h, true},
      {6, 24, 144h, false},
      {6, 8760, 6 * 8760h - 1s, true},  // the longest stages there are
      {5, 24, -87600h, true},         // a clock ten years behind only delays
      {5, 24, 87600h, false},         // ten years ahead only brings it early
      {6, 0, 0s, false},              // 0 hours: everyone at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "group " << c.group << ", " << c.hours << " h, "
                                    << c.since_signing.count() << " s after the signing");
    test_env::write_file(kGroupFile, std::to_string(c.group) + "\n");
    TestClock clock(signed_at_plus(c.since_signing));
    auto [outcome, said] =
        judge("timestamp:1800000000\trollout:" + std::to_string(c.hours) + "\ttarvion 2");
    if (c.waits) {
      EXPECT_EQ(outcome, "UpToDate");
      EXPECT_EQ(said, waiting_line(std::chrono::hours(c.hours * c.group)));
    } else {
      EXPECT_EQ(outcome, "Proceed");
      EXPECT_EQ(said, "");
    }
    EXPECT_EQ(test_env::read_file(kGroupFile), std::to_string(c.group) + "\n");
  }
}

// Without stages the last group installs at once; a field that is not a count of hours is
// no stage either, and says so in one line.
TEST_F(GroupTest, AReleaseWithoutStagesReachesEveryoneAtOnce) {
  auto malformed = [](const std::string& field) {
    return "ERR:⚠️ La firma del paquete lleva un campo de etapas no válido (" + field +
           "); la versión nueva llega a todos los equipos a la vez\n";
  };
  struct Case {
    const char* comment;
    std::string said;
  } cases[] = {
      {"timestamp:1800000000\ttarvion 2", ""},
      {"timestamp:1800000000\trollout:0\ttarvion 2", ""},
      {"rollout:24\ttarvion 2", ""},  // no time to count from
      {"timestamp:1800000000\trollout:dos\ttarvion 2", malformed("rollout:dos")},
      {"timestamp:1800000000\trollout:-24\ttarvion 2", malformed("rollout:-24")},
      {"timestamp:1800000000\trollout:9000\ttarvion 2", malformed("rollout:9000")},
      {"timestamp:1800000000\trollout:\ttarvion 2", malformed("rollout:")},
  };
  test_env::write_file(kGroupFile, "6\n");
  TestClock clock(signed_at_plus(0s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    auto [outcome, said] = judge(c.comment);
    EXPECT_EQ(outcome, "Proceed");
    EXPECT_EQ(said, c.said);
  }
}

// With nothing installed to start meanwhile, waiting would leave the user with nothing.
TEST_F(GroupTest, AMachineWithoutTheApplicationDoesNotWait) {
  ASSERT_TRUE(platform::remove_file(ctx_.exe_path));
  test_env::write_file(kGroupFile, "6\n");
  TestClock clock(signed_at_plus(0s));
  EXPECT_EQ(judge("timestamp:1800000000\trollout:24\ttarvion 2").first, "Proceed");
}

TEST_F(GroupTest, AKeptGroupIsReadAsWritten) {
  for (const char* text : {"0\n", "6\n", "3", "4\r\n"}) {
    SCOPED_TRACE(text);
    test_env::write_file(kGroupFile, text);
    EXPECT_EQ(rollout_group(settings_), text[0] - '0');
    EXPECT_EQ(test_env::read_file(kGroupFile), text);
  }
}

// A missing or damaged file: a group drawn anew, kept, and the same from then on.
TEST_F(GroupTest, AMissingOrDamagedFileIsDrawnAnew) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"a group that does not exist", "7\n"},
      {"two digits", "33\n"},
      {"not a digit", "x\n"},
      {"a line more", "3\n\n"},
      {"bytes that are no text", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::remove_file(kGroupFile);
    if (c.text) test_env::write_file(kGroupFile, *c.text);
    test_env::Transcript transcript;
    int group = rollout_group(settings_);
    EXPECT_GE(group, 0);
    EXPECT_LE(group, 6);
    EXPECT_EQ(test_env::read_file(kGroupFile), std::to_string(group) + "\n");
    EXPECT_EQ(rollout_group(settings_), group);
    EXPECT_EQ(transcript.all(), "");
  }
}

// Drawn the first time a release in stages comes, and kept for the next ones; a vendor who
// never stages a release leaves no file.
TEST_F(GroupTest, AReleaseInStagesDrawsTheGroup) {
  for (const char* comment : {"timestamp:1800000000\ttarvion 2",
                              "timestamp:1800000000\trollout:0\ttarvion 2",
                              "timestamp:1800000000\trollout:dos\ttarvion 2"}) {
    SCOPED_TRACE(comment);
    (void)judge(comment);
    EXPECT_FALSE(platform::path_exists(kGroupFile));
  }
  TestClock clock(signed_at_plus(0s));
  (void)judge("timestamp:1800000000\trollout:24\ttarvion 2");
  std::string kept = test_env::read_file(kGroupFile);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_GE(kept[0], '0');
  EXPECT_LE(kept[0], '6');
  (void)judge("timestamp:1800000100\trollout:12\ttarvion 3");
  EXPECT_EQ(test_env::read_file(kGroupFile), kept);
}

// A link in place of the file would let whoever made it choose this machine's group, or
// have the updater write elsewhere: it is no group, and a file of the updater's own takes
// its place; what it pointed to stays as it was.
TEST_F(GroupTest, ALinkIsReplacedNeverFollowed) {
  test_env::ScratchDir outside;
  const std::string target = outside / "elsewhere.txt";
  test_env::write_file(target, "9\n");
  if (!make_symlink(target, kGroupFile)) GTEST_SKIP() << "no symbolic links here";
  int group = rollout_group(settings_);
  EXPECT_FALSE(platform::is_link(kGroupFile));
  EXPECT_EQ(test_env::read_file(kGroupFile), std::to_string(group) + "\n");
  EXPECT_EQ(test_env::read_file(target), "9\n");

  // A link to a good group is no group either.
  ASSERT_TRUE(platform::remove_file(kGroupFile));
  test_env::write_file(target, "0\n");
  ASSERT_TRUE(make_symlink(target, kGroupFile));
  (void)rollout_group(settings_);
  EXPECT_FALSE(platform::is_link(kGroupFile));
  EXPECT_EQ(test_env::read_file(target), "0\n");
}

// A group that cannot be kept (a folder has the name) still decides this run, with a line.
TEST_F(GroupTest, AGroupThatCannotBeKeptSaysSo) {
  ASSERT_TRUE(platform::create_dirs(kGroupFile));
  test_env::Transcript transcript;
  int group = rollout_group(settings_);
  EXPECT_GE(group, 0);
  EXPECT_LE(group, 6);
  EXPECT_TRUE(transcript.all().starts_with(
      "ERR:⚠️ No se pudo guardar el grupo de actualización en grupo_actualizacion.txt: "))
      << transcript.all();
}

namespace {

// Whole runs of a signed build against a real server that offers a release in stages.
class StagedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_FIXTURES();
    updater_dir_.emplace();
    test_env::install_fake_app(*updater_dir_ / "tarvion.exe");
    work_.emplace(/*enter=*/true);
    test_env::make_tree(".", {{"_internal/base_library.bin", "old library"}});
    settings_.signing_key = key_.public_line();
    settings_.archive_password = "417";
    settings_.server_host = "127.0.0.1";
  }

  struct Outcome {
    int status = 0;
    std::string transcript;
    std::string launch_record;
  };

  Outcome run(const std::string& comment) {
    test_ftp::RealFtpServer server;
    if (!server.running()) {
      ADD_FAILURE() << server.why();
      return {};
    }
    const std::string package = test_env::read_file(test_env::fixture("signing/install.zip"));
    server.put_file("tarvion/tarvion.zip", package);
    served_ = key_.sign(package, comment);
    server.put_file("tarvion/tarvion.zip.minisig", served_);
    settings_.server_port = server.port();
    (void)platform::remove_file("launched.txt");
    std::string own_path = *updater_dir_ / "velmora_pull.exe";
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    Outcome o;
    o.status = run_main({own_path, "tarvion.zip"}, settings_,
                        [&] { return std::expected<std::string, platform::SysError>(own_path); });
    o.transcript = transcript.all();
    o.launch_record = test_env::wait_for_launch_record();
    return o;
  }

  static bool downloaded(const Outcome& o) {
    return o.transcript.find("Tamano del archivo: ") != std::string::npos;
  }

  test_env::TestKey key_{5};
  std::string served_;  // the signature the server offered last
  test_env::LaunchEnv launch_env_;
  std::optional<test_env::ScratchDir> updater_dir_;
  std::optional<test_env::ScratchDir> work_;
  run::UpdaterSettings settings_;
};

}  // namespace

// The last group waits: not a byte of the package, the application started as it is, no
// postponement; the first group installs the same release at the same moment. Skipping
// unchanged packages or not, the signature comes first.
TEST_F(StagedRunTest, OneGroupInstallsAndAnotherWaitsWithoutDownloading) {
  const std::string comment = "timestamp:1800000000\trollout:48\ttarvion 2";
  TestClock clock(signed_at_plus(1h));
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping unchanged" : "always fetching");
    settings_.skip_unchanged = skip;
    (void)platform::remove_file("firma_instalada.minisig");
    test_env::write_file("_internal/base_library.bin", "old library");

    test_env::write_file(kGroupFile, "6\n");
    Outcome waiting = run(comment);
    EXPECT_EQ(waiting.status, 0) << waiting.transcript;
    EXPECT_NE(waiting.transcript.find(waiting_line(288h)), std::string::npos)
        << waiting.transcript;
    EXPECT_FALSE(downloaded(waiting)) << waiting.transcript;
    EXPECT_EQ(waiting.transcript.find("Firma verificada"), std::string::npos);
    EXPECT_EQ(waiting.launch_record, "end\n");
    EXPECT_FALSE(platform::path_exists("tarvion.zip"));
    EXPECT_FALSE(platform::path_exists("posponer.update"));
    EXPECT_FALSE(platform::path_exists("firma_instalada.minisig"));
    EXPECT_EQ(test_env::read_file("_internal/base_library.bin"), "old library");

    test_env::write_file(kGroupFile, "0\n");
    Outcome first = run(comment);
    EXPECT_EQ(first.status, 0) << first.transcript;
    EXPECT_TRUE(downloaded(first)) << first.transcript;
    EXPECT_NE(first.transcript.find("🔏 Firma verificada: tarvion 2\n"), std::string::npos)
        << first.transcript;
    EXPECT_NE(first.transcript.find("✅  Verificación final exitosa"), std::string::npos);
    EXPECT_EQ(first.transcript.find("⏳ La versión nueva"), std::string::npos);
    EXPECT_EQ(first.launch_record, "end\n");
    EXPECT_EQ(test_env::read_file("firma_instalada.minisig"), served_);

    // Once installed, the release is no longer waited for, whatever the group.
    test_env::write_file(kGroupFile, "6\n");
    Outcome again = run(comment);
    EXPECT_EQ(again.transcript.find("⏳ La versión nueva"), std::string::npos)
        << again.transcript;
    EXPECT_EQ(again.launch_record, "end\n");
  }
}

}  // namespace driver
