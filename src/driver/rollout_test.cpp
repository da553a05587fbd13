// Releases in stages: which group waits for how long, and the group kept in the working
// folder. The clock and the group are the test's: a clock installed in place of the
// system's, and the group file written first. (Whole runs of a release in stages are in
// installed_signature_test.cpp, beside the other whole signed runs.)
#include "driver/rollout.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/test_env.h"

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
    test_env::FixedClock clock(signed_at_plus(c.since_signing));
    auto [outcome, said] =
        judge("timestamp:1800000000\trollout:" + std::to_string(c.hours) + "\ttarvion 2");
    if (c.waits) {
      EXPECT_EQ(outcome, "NotYet");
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
  test_env::FixedClock clock(signed_at_plus(0s));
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
  test_env::FixedClock clock(signed_at_plus(0s));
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
  test_env::FixedClock clock(signed_at_plus(0s));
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

}  // namespace driver
