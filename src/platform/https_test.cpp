/*
 * Checks the HTTPS download code on two levels. The first tests call the parsing, judging and
 * timing rules directly with literal values, so they need neither a network nor real waiting. The
 * HttpsGet tests then run get_file and get_range over loopback, collect the body in a string
 * through a sink, and check both the outcome and how many bytes got through. They share one
 * server, so each test that puts files there uses its own paths.
 */
#include "platform/https.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/https_answer.h"
#include "platform/net.h"
#include "tests/support/https_test_server.h"

namespace platform::https {
namespace {

using namespace std::chrono_literals;
using Kind = Failure::Kind;

// Rejected values cover an inverted range, a last byte at or past the total, a missing total,
// another unit, a missing first byte and a number that does not fit in 64 bits.
TEST(ContentRange, ParsesOnlyWellFormedValues) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t first, last;
    std::optional<uint64_t> total;
  };
  const Case cases[] = {
      {"bytes 0-9/100", true, 0, 9, 100},
      {"  Bytes 5-5/*  ", true, 5, 5, std::nullopt},
      {"bytes 10-9/100", false, 0, 0, {}},   // last before first
      {"bytes 0-100/100", false, 0, 0, {}},  // past the end
      {"bytes 0-9", false, 0, 0, {}},
      {"items 0-9/100", false, 0, 0, {}},
      {"bytes -9/100", false, 0, 0, {}},
      {"bytes 0-99999999999999999999/*", false, 0, 0, {}},
      {"", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_content_range(c.value);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.value;
    // A rejected value has no numbers to compare; the zeros in its row are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->first, c.first) << c.value;
    EXPECT_EQ(parsed->last, c.last) << c.value;
    EXPECT_EQ(parsed->total, c.total) << c.value;
  }
}

TEST(JudgeAnswer, AcceptsOnlyTheAnswerAsked) {
  // Bytes 100 to 149, the span that the Content-Range values below are measured against.
  const Range range{100, 50, ""};
  Limits capped;
  // The cap applies to the whole-file and the range rows alike; the row with 1001 bytes is one
  // over it.
  capped.max_bytes = 1000;
  struct Case {
    const char* what;
    int status;
    std::optional<uint64_t> length;
    const char* content_range;
    bool is_range;
    std::optional<Kind> refused;
  };
  // The kind matters as much as the refusal: a 200 to a range request is RangeIgnored, while a 302
  // to the same request is a plain Status failure. In the row with length 60 the Content-Range is
  // the one asked for, but it covers only 50 bytes, so the two headers contradict each other.
  const Case cases[] = {
      {"whole file", 200, 500, "", false, std::nullopt},
      {"whole file, no length", 200, std::nullopt, "", false, std::nullopt},
      {"not found", 404, 10, "", false, Kind::Status},
      {"a 206 to a whole GET", 206, 50, "bytes 100-149/500", false, Kind::Status},
      {"over the cap", 200, 1001, "", false, Kind::TooLarge},
      {"the range", 206, 50, "bytes 100-149/500", true, std::nullopt},
      {"whole file to a range", 200, 500, "", true, Kind::RangeIgnored},
      {"other bytes", 206, 50, "bytes 0-49/500", true, Kind::RangeMismatch},
      {"a shorter range", 206, 20, "bytes 100-119/500", true, Kind::RangeMismatch},
      {"no Content-Range", 206, 50, "", true, Kind::RangeMismatch},
      {"length against Content-Range", 206, 60, "bytes 100-149/500", true, Kind::RangeMismatch},
      {"a redirect", 302, 0, "", true, Kind::Status},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.status = c.status;
    info.content_length = c.length;
    auto refused = judge_answer(info, c.content_range, c.is_range ? &range : nullptr, capped);
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.what;
    if (refused) {
      EXPECT_EQ(refused->kind, *c.refused) << c.what;
    } else {
      // For a range the total comes from the Content-Range (500), not from the 50 bytes of the
      // body. For a whole file it is the Content-Length, and stays empty when none was sent.
      EXPECT_EQ(info.total_size, std::optional<uint64_t>(c.is_range ? 500 : c.length)) << c.what;
    }
  }
}

TEST(SafeRequestText, RefusesWhatWouldEndAHeaderLine) {
  EXPECT_TRUE(safe_request_text("\"6b24bf90-6\""));
  EXPECT_FALSE(safe_request_text(""));
  EXPECT_FALSE(safe_request_text("\"a\"\r\nX-Injected: 1"));
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a" and be accepted.
  EXPECT_FALSE(safe_request_text(std::string("a\0b", 3)));
}

// The quotes belong to the value, so a strong tag is returned with them. A W/ prefix or missing
// quotes give "", which get_range takes as no validator to send.
TEST(StrongEtag, WeakOrUnquotedValidatorsAreNotSent) {
  FileInfo info;
  info.etag = "\"abc\"";
  EXPECT_EQ(info.strong_etag(), "\"abc\"");
  info.etag = "W/\"abc\"";
  EXPECT_EQ(info.strong_etag(), "");
  info.etag = "abc";
  EXPECT_EQ(info.strong_etag(), "");
}

TEST(TransferWatch, InactivityAndPaceEndATransfer) {
  Limits limits;
  limits.inactivity = 1000ms;
  limits.pace_bytes = 100;
  limits.pace_window = 400ms;
  // Any fixed start will do, since the watch only sees the times handed to it.
  const auto t0 = TransferWatch::Clock::time_point{};
  {
    TransferWatch watch(limits, t0);
    watch.note(60, t0 + 100ms);
    EXPECT_EQ(watch.broken(t0 + 300ms), "");
    // Silence alone would allow 800 ms more, as the last bytes came at 100 ms, but the pace window
    // closes at 400 ms.
    EXPECT_EQ(watch.wait_left(t0 + 300ms), 100ms);  // the window ends first
    EXPECT_NE(watch.broken(t0 + 400ms), "");        // 60 of 100 bytes in the window
  }
  {
    TransferWatch watch(limits, t0);
    // Arrivals 300 ms apart put at least one note of 100 bytes into each 400 ms window, so the
    // pace holds to the end.
    for (int i = 1; i <= 10; ++i) watch.note(100, t0 + i * 300ms);
    EXPECT_EQ(watch.broken(t0 + 3000ms), "");
    EXPECT_EQ(watch.wait_left(t0 + 3000ms), 1000ms);  // the window has its bytes: silence only
  }
  {
    // Zero switches the pace rule off, leaving only the inactivity limit: 1000 ms from the start,
    // of which 200 are used.
    limits.pace_bytes = 0;
    TransferWatch watch(limits, t0);
    EXPECT_EQ(watch.wait_left(t0 + 200ms), 800ms);
    EXPECT_NE(watch.broken(t0 + 1000ms), "");  // silence
  }
}

// Against nginx on loopback, with the test CA in the system's trust.
class HttpsGet : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &test_https::HttpsTestServer::shared();
    VELMORA_REQUIRE_HTTPS_SERVER(*server_);
  }
  // Port 0 stands for the shared server's main port. The host is a name rather than an address,
  // because the certificate is checked against it.
  Target target(const std::string& path, uint16_t port = 0) const {
    return Target{"localhost", port != 0 ? port : server_->port(), path};
  }
  // Repeats only every 251 bytes, so a body cut at a wrong offset is very likely to differ from
  // the expected one. Another salt below 251 changes the byte at every position, which tells the
  // files of different tests apart.
  static std::string pattern(size_t size, char salt) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + salt) % 251);
    return text;
  }
  // The body as the sink received it.
  Sink into(std::string& body) {
    // The string is captured by reference and must outlive the request. Bytes are appended, so
    // reusing one string for several requests collects all their bodies.
    return [&body](std::span<const uint8_t> bytes) -> std::expected<void, SysError> {
      body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    };
  }
  static Limits short_limits() {
    Limits limits;
    limits.connect = 2000ms;
    limits.inactivity = 1500ms;
    limits.pace_bytes = 1000;
    limits.pace_window = 1000ms;
    return limits;
  }

  test_https::HttpsTestServer* server_ = nullptr;
};

TEST_F(HttpsGet, WholeFileWithItsSizeAndValidators) {
  const std::string content = pattern(300000, 1);
  server_->put_file("whole/app.zip", content);
  std::string body;
  uint64_t last_progress = 0;
  auto got = get_file(target("/whole/app.zip"), Limits{}, into(body),
                      [&](uint64_t received, uint64_t total) {
                        // The total is the announced Content-Length, so it has to be right from
                        // the first call on, not just at the end.
                        EXPECT_EQ(total, content.size());
                        last_progress = received;
                      });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(body, content);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->total_size, content.size());
  EXPECT_EQ(last_progress, content.size());
  EXPECT_NE(got->strong_etag(), "");
  EXPECT_NE(got->last_modified, "");
}

// What the body will be part of is known before the body: a caller that cannot note it
// refuses the answer, and not a byte of it reaches the sink.
TEST_F(HttpsGet, TheAcceptedAnswerIsSeenBeforeItsBody) {
  const std::string content = pattern(100000, 5);
  server_->put_file("accepted/app.zip", content);
  // Runs the same download twice, once accepted and once refused, to show that the callback sees
  // the same answer either way.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    std::string body;
    FileInfo seen;
    auto got = get_file(target("/accepted/app.zip"), Limits{}, into(body), {},
                        [&](const FileInfo& answer) -> std::expected<void, SysError> {
                          // Checked inside the callback, since afterwards the string would already
                          // hold the body.
                          EXPECT_EQ(body, "");
                          seen = answer;
                          if (refuse) return std::unexpected(SysError{28, "no space"});
                          return {};
                        });
    EXPECT_EQ(seen.total_size, content.size());
    EXPECT_NE(seen.strong_etag(), "");
    if (refuse) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, Failure::Kind::Sink);
      EXPECT_EQ(got.error().sink.text(), SysError({28, "no space"}).text());
      EXPECT_EQ(body, "");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->etag, seen.etag);
      EXPECT_TRUE(body == content);
    }
  }
}

TEST_F(HttpsGet, OneRangeTiedToTheFirstAnswer) {
  const std::string content = pattern(200000, 2);
  server_->put_file("range/app.zip", content);
  std::string whole;
  auto first = get_file(target("/range/app.zip"), Limits{}, into(whole));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::string part;
  // Asks for bytes 123456 to 130455, well inside the file, with the first answer's ETag as the
  // condition for getting a part at all.
  auto got = get_range(target("/range/app.zip"), Range{123456, 7000, first->strong_etag()},
                       Limits{}, into(part));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(part, content.substr(123456, 7000));
  // The size of the whole file, not the 7000 bytes of this answer.
  EXPECT_EQ(got->total_size, content.size());
}

TEST_F(HttpsGet, AReplacedFileOrAServerWithoutRangesGivesNoBody) {
  server_->put_file("replaced/app.zip", pattern(100000, 3));
  server_->put_file("whole200/app.zip", pattern(100000, 4));
  std::string whole;
  auto first = get_file(target("/replaced/app.zip"), Limits{}, into(whole));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // nginx derives the ETag from modification time and size, so the one extra byte changes it even
  // if both writes fall within the same second.
  server_->put_file("replaced/app.zip", pattern(100001, 5));  // a new ETag
  struct Case {
    const char* path;
    std::string if_range;
  };
  // Two ways to get a 200 for a range: the validator no longer matches, or the location does not
  // serve ranges and no validator is sent.
  for (const Case& c : {Case{"/replaced/app.zip", first->strong_etag()},
                        Case{"/norange/whole200/app.zip", ""}}) {
    std::string part;
    auto got = get_range(target(c.path), Range{1000, 500, c.if_range}, Limits{}, into(part));
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, Kind::RangeIgnored) << c.path << ": " << got.error().text();
    EXPECT_EQ(part, "") << c.path;
    EXPECT_EQ(got.error().received, 0u) << c.path;
    // The refused answer is told, so a caller can see whether the file changed.
    EXPECT_EQ(got.error().answer.status, 200) << c.path;
  }
}

TEST_F(HttpsGet, RefusalsBecomeValues) {
  server_->put_file("capped/app.zip", pattern(5000, 6));
  Limits capped;
  // One byte below the file's size. The announced length already exceeds it, so the answer is
  // refused before any body is read.
  capped.max_bytes = 4999;
  std::string body;
  auto missing = get_file(target("/nowhere/app.zip"), Limits{}, into(body));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::Status);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_NE(missing.error().text().find("404"), std::string::npos);

  auto too_large = get_file(target("/capped/app.zip"), capped, into(body));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, Kind::TooLarge);

  auto refusing_sink = [](std::span<const uint8_t>) -> std::expected<void, SysError> {
    return std::unexpected(SysError{28, "No space left on device"});
  };
  auto disk = get_file(target("/capped/app.zip"), Limits{}, refusing_sink);
  ASSERT_FALSE(disk.has_value());
  EXPECT_EQ(disk.error().kind, Kind::Sink);
  EXPECT_EQ(disk.error().sink.code, 28);
  // Covers both earlier requests that used this string: neither the 404 page nor the file over the
  // cap reached the sink.
  EXPECT_EQ(body, "");
}

TEST_F(HttpsGet, AnUntrustedCertificateIsRefused) {
  server_->put_file("untrusted/app.zip", "x");
  std::string body;
  auto got = get_file(target("/untrusted/app.zip", server_->untrusted_port()), Limits{},
                      into(body));
  ASSERT_FALSE(got.has_value());
  // The handshake fails before any HTTP answer exists, so this counts as a connection failure and
  // carries no status.
  EXPECT_EQ(got.error().kind, Kind::Connection) << got.error().text();
  EXPECT_EQ(body, "");
}

TEST_F(HttpsGet, NothingListeningFailsAtOnce) {
  // A port that was free a moment ago.
  uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The listener's scope ends before the request is
    // made, so the connection is refused.
    auto listener = listen_tcp(ipv4_address(127, 0, 0, 1, 0));
    ASSERT_TRUE(listener.has_value());
    port = listener->local_address()->port;
  }
  std::string body;
  auto got = get_file(target("/app.zip", port), Limits{}, into(body));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Connection) << got.error().text();
  EXPECT_EQ(got.error().answer.status, 0);
}

TEST_F(HttpsGet, ASilentServerBreaksABound) {
  // A listener that never accepts: the connection opens, the TLS handshake gets no answer.
  auto listener = listen_tcp(ipv4_address(127, 0, 0, 1, 0));
  ASSERT_TRUE(listener.has_value());
  std::string body;
  auto silent = get_file(target("/app.zip", listener->local_address()->port), short_limits(),
                         into(body));
  ASSERT_FALSE(silent.has_value());
  // The connect, inactivity and pace limits are all short here, and breaking any of them gives the
  // same kind, so the test does not depend on which comes first.
  EXPECT_EQ(silent.error().kind, Kind::TimedOut) << silent.error().text();
}

TEST_F(HttpsGet, ASlowServerBreaksThePaceFloor) {
  std::string body;
  // nginx at 200 bytes a second, under a floor of 1000 bytes a second. The floor is counted
  // over three seconds rather than one, so that the answer's headers, which the checks below
  // read, have come in before it breaks even on a loaded machine.
  server_->put_file("slow/app.zip", pattern(20000, 7));
  Limits limits = short_limits();
  // At 200 bytes a second about 600 body bytes arrive in the three-second window, far below 3000.
  // The full file would take some 100 seconds.
  limits.pace_bytes = 3000;
  limits.pace_window = 3000ms;
  auto slow = get_file(target("/slow/slow/app.zip"), limits, into(body));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, Kind::TimedOut) << slow.error().text();
  EXPECT_LT(body.size(), 20000u);
  // What the rest of the body could be asked for with.
  EXPECT_EQ(slow.error().answer.status, 200);
  EXPECT_EQ(slow.error().answer.total_size, 20000u);
  EXPECT_NE(slow.error().answer.strong_etag(), "");
}

#ifndef _WIN32
// The Linux build takes the proxy from the usual variable, as curl does.
TEST_F(HttpsGet, GoesThroughTheProxyTheEnvironmentNames) {
  const std::string content = pattern(50000, 8);
  server_->put_file("proxied/app.zip", content);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->proxy_port());
  ASSERT_EQ(setenv("https_proxy", proxy.c_str(), 1), 0);
  std::string body;
  auto got = get_file(target("/proxied/app.zip"), Limits{}, into(body));
  // Cleared before the first assertion on the result, because a failing ASSERT leaves the test at
  // once and later tests would inherit the proxy.
  unsetenv("https_proxy");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(body, content);
  // A correct body alone would not prove that the proxy was used, since the server can also be
  // reached directly; the CONNECT entry in the proxy's log does.
  EXPECT_NE(server_->proxy_log().find("CONNECT localhost:" + std::to_string(server_->port())),
            std::string::npos)
      << server_->proxy_log();
}
#endif

}  // namespace
}  // namespace platform::https
