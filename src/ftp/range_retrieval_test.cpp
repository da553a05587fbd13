/*
 * Runs retrieve_range against two kinds of server and checks three things after it: the outcome as
 * one line of text, the bytes the sink got, and whether the session still answers. The scripted
 * part plays fixed replies from a table, so endings that are hard to provoke, such as a missing
 * reply to ABOR, come out the same on every run. The real part reads several ranges on one
 * session, where a reply left unread by one range would be taken for the answer to the next
 * command. Small helpers build the requests, the sinks and the comparable text for both parts.
 */
#include "ftp/range_retrieval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace ftp {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using Commands = std::vector<std::string>;

const FtpLimits kRangeLimits{2000ms, 500ms};

// Has no default label, so a compiler with switch warnings on can point at a kind added later. The
// return after the switch is for a value that is no enumerator.
const char* kind_name(RangeFailure::Kind kind) {
  switch (kind) {
    case RangeFailure::Kind::Transfer:
      return "Transfer";
    case RangeFailure::Kind::RestRefused:
      return "RestRefused";
    case RangeFailure::Kind::RestIgnored:
      return "RestIgnored";
    case RangeFailure::Kind::Short:
      return "Short";
    case RangeFailure::Kind::Sink:
      return "Sink";
  }
  return "?";
}

// "ok", or "<kind> in_step=<0|1>: <text>".
std::string outcome_of(const std::expected<void, RangeFailure>& result) {
  // Folding kind, in_step and text into one string lets a table row state its whole expectation at
  // once, and a mismatch prints all three.
  if (result) return "ok";
  return std::string(kind_name(result.error().kind)) +
         " in_step=" + (result.error().in_step ? "1" : "0") + ": " + result.error().text();
}

// The sink keeps a reference, so the string must outlive it. It appends, so a string used twice
// would hold both ranges.
ByteSink string_sink(std::string& into) {
  return [&into](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
    // The explicit length keeps zero bytes, at which a plain C string would end.
    into.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
}

// The request holds only a view of expected_start, so the caller's bytes must live until the
// retrieval returns. chunk_bytes keeps its default.
RangeRequest range(uint64_t offset, uint64_t length, std::string_view expected_start = {}) {
  RangeRequest request;
  request.offset = offset;
  request.length = length;
  request.expected_start = expected_start;
  return request;
}

// Repeats 0 to 9, so digits(25) equals what a client reads from digits(10) sent over and over: two
// whole rounds, then 01234.
std::string digits(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// ---- Against a scripted server: the faults, and every way a server may close --------------

TEST(FtpRangeTest, EachWayAServerEndsARange) {
  // Built from the platform's own timeout error, so the expectation does not depend on one
  // system's wording.
  const std::string timeout = "Connection error: " + platform::timeout_error().text();
  struct Case {
    const char* name;
    RangeRequest request;
    std::vector<Step> script;  // after the greeting and EPSV
    // Empty when the text varies by platform; then only the kind and in_step are checked.
    std::string outcome;
    // What the sink holds afterwards, on failure too: bytes handed on before the fault stay there.
    std::string received;
    Commands sent;  // after EPSV; a session left in step is asked "SIZE f.bin" afterwards
  };
  // NOOP is the marker: servers answer ABOR with one reply or two, and the 200 for NOOP shows
  // where they end.
  const Commands aborted = {"REST 3", "RETR f.bin", "ABOR", "NOOP"};
  // In the row that sends PKxx slowly, P and K match and reach the sink, then x differs from \x03
  // and the range fails with PK kept. MZ differs at once, so nothing is kept. In the rows where
  // the replies to ABOR fail, all 5 bytes had arrived, yet the result is Transfer with in_step=0.
  std::vector<Case> cases = {
      {"still sending: 426 then 226",
       range(3, 25),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"),
        data_endless(digits(10)), expect("ABOR", "426 Aborted\r\n226 Abort done"),
        expect("NOOP", "200 ok")},
       "ok",
       digits(25),
       aborted},
      {"range to the end of the file: 226, then 225 for the ABOR",
       range(3, 8),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"), data("abcdefgh"),
        expect("ABOR", "226 Done\r\n225 No transfer to abort"), expect("NOOP", "200 ok")},
       "ok",
       "abcdefgh",
       aborted},
      {"more bytes than asked, the transfer over: 226 twice (pure-ftpd)",
       range(3, 4, "ab"),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"),
        data("abcdefghijklmnop"),
        expect("ABOR", "226-Transfer complete\r\n226 1 file\r\n226 Since you see this, ABOR"),
        expect("NOOP", "200 ok")},
       "ok",
       "abcd",
       aborted},
      {"REST refused",
       range(3, 4),
       {expect("REST 3", "502 Command not implemented")},
       "RestRefused in_step=1: el servidor no admite leer desde la mitad de un archivo (REST): "
       "Invalid response: [502] 502 Command not implemented",
       "",
       {"REST 3"}},
      {"REST ignored: the file from its start",
       range(3, 8, "PK\x03\x04"),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"),
        data("MZ\x90\x00 not a local header"), expect("ABOR", "426 Aborted\r\n226 Done"),
        expect("NOOP", "200 ok")},
       "RestIgnored in_step=1: el servidor no envio el tramo pedido, sino otros bytes",
       "",
       aborted},
      {"REST ignored, seen past the first chunk",
       range(3, 8, "PK\x03\x04"),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"),
        data_trickle("PKxx", 20ms), expect("ABOR", "226 Done"), expect("NOOP", "200 ok")},
       "RestIgnored in_step=1: el servidor no envio el tramo pedido, sino otros bytes",
       "PK",  // bytes are handed on as soon as they match
       aborted},
      {"the file ends inside the range",
       range(3, 10),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"), data("abc"),
        reply("226 Done")},
       "Short in_step=1: el archivo termino antes del tramo pedido: llegaron 3 de 10 bytes",
       "abc",
       {"REST 3", "RETR f.bin"}},
      {"no reply to ABOR",
       range(3, 5),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"),
        data_endless(digits(10)), expect("ABOR", "")},
       "Transfer in_step=0: " + timeout,
       "01234",
       {"REST 3", "RETR f.bin", "ABOR"}},
      {"replies to ABOR that never end",
       range(3, 5),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"),
        data_endless(digits(10)), expect("ABOR", "426 Aborted"),
        expect("NOOP", "226 a\r\n226 b\r\n226 c\r\n226 d\r\n226 e")},
       "Transfer in_step=0: Connection error: the server's replies to ABOR did not end with "
       "the one to NOOP",
       "01234",
       aborted},
      {"the data connection breaks",
       range(3, 10),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "150 Go"), data_reset("abc"),
        expect("ABOR", "426 Broken\r\n226 Done"), expect("NOOP", "200 ok")},
       "",  // the system's text for a reset differs between platforms
       "abc",
       aborted},
      {"RETR refused",
       range(3, 10),
       {expect("REST 3", "350 Restarting"), expect("RETR f.bin", "550 No such file")},
       "Transfer in_step=1: Invalid response: [550] 550 No such file",
       "",
       {"REST 3", "RETR f.bin"}},
  };
  for (Case& c : cases) {
    // Derived from the expected text, so "ok" and the empty outcome both count as in step.
    bool in_step = c.outcome.find("in_step=0") == std::string::npos;
    c.script.insert(c.script.begin(), {reply("220 ready"), epsv()});
    // Added only where the session may be used again; elsewhere the client would not send SIZE.
    if (in_step) c.script.push_back(expect("SIZE f.bin", "213 99"));
    ScriptedFtpServer server(c.script);
    {
      // The session lives in this inner block, so it is gone before the server is asked for the
      // commands it saw.
      auto session = FtpSession::connect(server.address(), kRangeLimits);
      ASSERT_TRUE(session.has_value()) << c.name;
      std::string received;
      auto result = retrieve_range(*session, "f.bin", c.request, string_sink(received));
      if (c.outcome.empty()) {
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, RangeFailure::Kind::Transfer) << c.name;
        EXPECT_TRUE(result.error().in_step) << c.name;
      } else {
        EXPECT_EQ(outcome_of(result), c.outcome) << c.name;
      }
      EXPECT_EQ(received, c.received) << c.name;
      if (in_step) {
        auto size = session->size("f.bin");
        // A failed SIZE becomes 0, which cannot pass for the scripted 99.
        EXPECT_EQ(size.value_or(0), 99u) << c.name << ": the session is in step";
      }
    }
    Commands sent = c.sent;
    sent.insert(sent.begin(), "EPSV");
    if (in_step) sent.push_back("SIZE f.bin");
    // Compares the full list, so a surplus command fails the case as surely as a missing one.
    EXPECT_EQ(server.commands(), sent) << c.name;
  }
}

TEST(FtpRangeTest, ASinkThatRefusesEndsTheRange) {
  // REST is sent even for offset 0. The data has no end, so only the sink's refusal stops the
  // transfer.
  ScriptedFtpServer server({reply("220 ready"), epsv(), expect("REST 0", "350 Restarting"),
                            expect("RETR f.bin", "150 Go"), data_endless(digits(10)),
                            expect("ABOR", "426 Aborted\r\n226 Done"), expect("NOOP", "200 ok")});
  auto session = FtpSession::connect(server.address(), kRangeLimits);
  ASSERT_TRUE(session.has_value());
  auto result =
      retrieve_range(*session, "f.bin", range(0, 100),
                     [](std::span<const uint8_t>) -> std::expected<void, platform::SysError> {
                       return std::unexpected(platform::error_from_code(28));
                     });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, RangeFailure::Kind::Sink);
  EXPECT_TRUE(result.error().in_step);
  EXPECT_EQ(result.error().text(),
            "no se pudieron guardar los bytes recibidos: " + platform::error_from_code(28).text());
}

// ---- Against real servers: several ranges in a row on one session ------------------------

void read_ranges_in_a_row(RealServerProgram program) {
  RealServerOptions options;
  options.program = program;
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  const std::string file = test_env::numbered_file(5'000'000);
  server.put_file("p/package.zip", file);

  auto session = FtpSession::connect(platform::ipv4_address(127, 0, 0, 1, server.port()), kRangeLimits);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  ASSERT_TRUE(session->login("anonymous", "marzipans").has_value());
  // Offsets and SIZE must count the stored bytes; in ASCII type a server may convert line ends and
  // shift them.
  ASSERT_TRUE(session->set_binary_type().has_value());
  ASSERT_TRUE(session->change_folder("p").has_value());
  struct Range {
    uint64_t offset, length;
  };
  // The offsets jump back and forth, so no range can profit from where the one before stopped.
  // With length 0 the read loop does not run: the transfer is started and cut at once.
  const Range ranges[] = {
      {1'000'000, 50},         // a few bytes from the middle, most of the file unsent
      {0, 4},                  // the very start
      {4'999'900, 100},        // exactly to the end: the server closes on its own
      {2'000'000, 1'500'000},  // a large one
      {4'999'999, 1},
      {123'457, 0},  // nothing
  };
  for (const Range& r : ranges) {
    std::string received;
    const std::string expected = file.substr(r.offset, r.length);
    // substr stops at the end of the range: the 1-byte range is checked on one byte, and the empty
    // one gets an empty expected_start, which turns the check off.
    auto result = retrieve_range(*session, "package.zip",
                                 range(r.offset, r.length, std::string_view(expected).substr(0, 4)),
                                 string_sink(received));
    EXPECT_EQ(outcome_of(result), "ok") << r.offset << "+" << r.length;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size, not up to 1,500,000 bytes.
    EXPECT_TRUE(received == expected) << r.offset << "+" << r.length << ": " << received.size();
  }
  // Past the end: short, and the session still in step.
  std::string received;
  // The file has 5,000,000 bytes, so 10 remain from offset 4,999,990; the next read returns 0 and
  // the range ends as Short.
  EXPECT_EQ(outcome_of(retrieve_range(*session, "package.zip", range(4'999'990, 20),
                                      string_sink(received))),
            "Short in_step=1: el archivo termino antes del tramo pedido: llegaron 10 de 20 bytes");
  EXPECT_EQ(received, file.substr(4'999'990));
  // A reply still waiting from an earlier range would be read here in place of the one to SIZE.
  auto size = session->size("package.zip");
  ASSERT_TRUE(size.has_value()) << size.error().text();
  EXPECT_EQ(*size, file.size());
  EXPECT_TRUE(session->quit().has_value());
}

TEST(FtpRangeTest, RangesInARowFromPyftpdlib) {
  // The two servers run the same ranges because the replies to a cut transfer differ between
  // servers.
  read_ranges_in_a_row(RealServerProgram::Pyftpdlib);
}

TEST(FtpRangeTest, RangesInARowFromPureFtpd) {
  read_ranges_in_a_row(RealServerProgram::PureFtpd);
}

}  // namespace

}  // namespace ftp
