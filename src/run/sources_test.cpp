/*
 * Drives the source-list parser through two tables, one of lists it must turn into exact Source
 * values and one of lists it must refuse, then checks the fallback to a single FTP server. Each
 * row carries its own signing-key flag, because the same text can be accepted or refused depending
 * on it. Refusals are matched by a fragment of the message, so the wording around the fragment is
 * free to change.
 */
#include "run/sources.h"

#include <gtest/gtest.h>

namespace run {
namespace {

// The same lists are held to cmake/check-sources.cmake by tests/e2e/test_build_settings.py.
TEST(ParseSources, ReadsEachFormItAccepts) {
  struct Case {
    const char* list;
    bool key;
    std::vector<Source> expected;
  };
  const Case cases[] = {
      {"", false, {}},
      {"  ;, ", false, {}},
      {"ftp://files.example.com", false, {{SourceKind::Ftp, "files.example.com", 21, ""}}},
      {"FTP://10.0.0.5:2121/releases/", false, {{SourceKind::Ftp, "10.0.0.5", 2121, "/releases"}}},
      {"https://cdn.example.com/", false, {{SourceKind::Https, "cdn.example.com", 443, ""}}},
      {"https://[::1]:8443/a/b%20c", false, {{SourceKind::Https, "::1", 8443, "/a/b%20c"}}},
      {"https://cdn.example.com/rel;ftp://backup.example.com:21/x", true,
       {{SourceKind::Https, "cdn.example.com", 443, "/rel"},
        {SourceKind::Ftp, "backup.example.com", 21, "/x"}}},
      {"http://mirror.example.com/r", true, {{SourceKind::Http, "mirror.example.com", 80, "/r"}}},
  };
  for (const auto& c : cases) {
    auto got = parse_sources(c.list, c.key);
    ASSERT_TRUE(got.has_value()) << c.list << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.list;
  }
}

TEST(ParseSources, RefusesEachMalformedEntryNamingIt) {
  struct Case {
    const char* list;
    bool key;
    const char* why;
  };
  // The key is present except in the two rows where its absence is the reason, so no other row can
  // be refused for that instead. Ports 0 and 65536 sit just outside the range.
  const Case cases[] = {
      {"gopher://host/x", true, "unknown scheme 'gopher'"},
      {"files.example.com", true, "not a URL"},
      {"http://mirror.example.com/r", false, "http:// needs UPDATER_SIGNING_KEY"},
      {"ftp://host:0", true, "bad port '0'"},
      {"ftp://host:65536", true, "bad port '65536'"},
      {"ftp://host:21a", true, "bad port '21a'"},
      {"ftp://host:", true, "bad port ''"},
      {"https://:443/x", true, "no host"},
      {"https:///x", true, "no host"},
      {"ftp://user:pw@host", true, "user name or password"},
      {"https://host/x?y=1", true, "query"},
      {"https://host/x#top", true, "fragment"},
      {"https://host", true, "needs a path"},
      {"https://host/../etc", true, "no . or .. folder"},
      {"https://host/a b", true, "not a URL"},  // "b" is an entry of its own
      {"https://ho_st/x", true, "not a host name"},
      {"ftp://a.example.com;ftp://b.example.com", false, "more than one source needs"},
  };
  for (const auto& c : cases) {
    auto got = parse_sources(c.list, c.key);
    ASSERT_FALSE(got.has_value()) << c.list;
    EXPECT_NE(got.error().text().find(c.why), std::string::npos)
        << c.list << ": " << got.error().text();
  }
}

TEST(RunSources, AnEmptyListIsTheOneFtpServer) {
  auto got = run_sources("", false, "updates.example.com", 2121);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Source>{{SourceKind::Ftp, "updates.example.com", 2121, ""}}));
  EXPECT_EQ(source_text(got->front()), "ftp://updates.example.com:2121");
  // The host is stored without brackets, so they must be put back to keep its colons apart from
  // the port's. The port is written even when it is the scheme's default.
  EXPECT_EQ(source_text({SourceKind::Https, "::1", 443, "/r"}), "https://[::1]:443/r");
}

}  // namespace
}  // namespace run
