/*
 * Runs the failover loop over a fixed list of three sources with attempts that need no network,
 * and checks its result, the order of its tries and what it prints. A table then pairs kinds of
 * stop and the local flag with the answer expected from is_source_failure().
 */
#include "driver/failover.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace driver {
namespace {

// The FTP entry has an empty path, so its text ends at the port, while the others show theirs
// after it.
const std::vector<run::Source> kSources = {
    {run::SourceKind::Https, "cdn.example.com", 443, "/r"},
    {run::SourceKind::Ftp, "backup.example.com", 21, ""},
    {run::SourceKind::Https, "mirror.example.com", 8443, "/m"},
};

TEST(Failover, TheFirstSourceThatServesWinsAndEachFailureIsOneLine) {
  test_env::Transcript transcript;
  std::vector<std::string> tried;
  // Spelled out as a std::function because the template cannot deduce its value type from a bare
  // lambda.
  std::function<std::expected<int, std::string>(const run::Source&)> attempt =
      [&](const run::Source& source) -> std::expected<int, std::string> {
    tried.push_back(source.host);
    if (source.host == "cdn.example.com") return std::unexpected("Connection error: refused");
    return 7;
  };
  auto got = first_source_that_serves(kSources, attempt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  // The third source is absent: the loop returns at the first value, here the 7 from the second.
  EXPECT_EQ(tried, (std::vector<std::string>{"cdn.example.com", "backup.example.com"}));
  EXPECT_EQ(transcript.all(),
            "ERR:Fuente https://cdn.example.com:443/r descartada: Connection error: refused\n");
}

TEST(Failover, WhenEverySourceFailsEachIsNamedWithItsReason) {
  test_env::Transcript transcript;
  std::function<std::expected<int, std::string>(const run::Source&)> attempt =
      [](const run::Source& source) -> std::expected<int, std::string> {
    // Each reason carries its own host, so a reason paired with the wrong source would show in the
    // text below.
    return std::unexpected("no " + source.host);
  };
  auto got = first_source_that_serves(kSources, attempt);
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(got.error().size(), 3u);
  EXPECT_EQ(every_source_failed_text(got.error()),
            "Ninguna fuente sirvio la actualizacion:\n"
            "https://cdn.example.com:443/r: no cdn.example.com\n"
            "ftp://backup.example.com:21: no backup.example.com\n"
            "https://mirror.example.com:8443/m: no mirror.example.com");
}

}  // namespace
// Only what the source did moves the run on to the next one: the kinds that launch with the
// failure's text, unless the working folder failed; whatever says the run is done, or ends
// it, stays the run's.
TEST(Failover, OnlyTheSourcesFailuresMoveOnToTheNext) {
  using Kind = run::Stop::Kind;
  // LaunchInErrorMode appears with both values of the local flag: it counts as the source's
  // failure only when the flag is clear.
  const struct {
    Kind kind;
    bool local;
    bool source_failure;
  } cases[] = {
      {Kind::LaunchInErrorMode, false, true}, {Kind::SkipInstallation, false, true},
      {Kind::LaunchInErrorMode, true, false}, {Kind::UpToDate, false, false},
      {Kind::NotYet, false, false},           {Kind::Restarted, false, false},
      {Kind::Postpone, false, false},         {Kind::Fatal, false, false},
      {Kind::NotFoundAfterMove, false, false},
  };
  for (const auto& c : cases) {
    // The trace gives the kind as its number, which tells the failing row apart in the loop.
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(is_source_failure(run::Stop{c.kind, "why", c.local}), c.source_failure);
  }
}

}  // namespace driver
