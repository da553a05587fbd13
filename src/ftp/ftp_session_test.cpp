/*
 * Checks the FTP client from the bottom up: the parsing rules and error texts by direct calls,
 * whole sessions against a scripted server, sessions under shrunken limits, and one run against a
 * real server. A scripted test lists the server's steps, connects a session to it and compares
 * each outcome, mostly as the exact text a user would see, through text_of. Where the sent
 * commands matter too, they are compared at the end, after the session has been destroyed and its
 * control connection closed. Table tests give each session case a server of its own, so that no
 * case inherits replies or state from the one before.
 */
#include "ftp/ftp_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"

namespace ftp {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using Commands = std::vector<std::string>;

// Sets only the first two limits, connect and inactivity; the others keep their defaults. With 500
// ms of inactivity against 60 s for a reply or a pace window, a silent server is ended by the
// inactivity limit.
const FtpLimits kLimits{2000ms, 500ms};

// Reduces a result to one string, so that a table can hold success and failure in the same column
// and a mismatch prints the whole error text.
std::string text_of(const std::expected<void, FtpError>& result) {
  return result ? "ok" : result.error().text();
}
// The same for results that carry a value, which is ignored. Taking the result by const reference
// lets it accept sessions and data connections without copying them; a session cannot be copied.
template <typename T>
std::string text_of(const std::expected<T, FtpError>& result) {
  return result ? "ok" : result.error().text();
}

// ---- The reply rules ------------------------------------------------------------------

TEST(FtpRulesTest, UnknownCodesShowAsZero) {
  // The table sits on the edges of the known codes: 232 is shown as it is but 233 becomes 0, and
  // 553 is shown but 554 becomes 0.
  const std::pair<int, int> cases[] = {{110, 110}, {213, 213}, {220, 220}, {229, 229},
                                       {232, 232}, {233, 0},   {299, 0},   {331, 331},
                                       {426, 426}, {553, 553}, {554, 0},   {999, 0}};
  for (auto [code, shown] : cases) EXPECT_EQ(detail::shown_code(code), shown) << code;
}

TEST(FtpRulesTest, EpsvPortComesFromTheFirstBarredGroup) {
  // A group counts only with three bars before the port and one after it. A group without a number
  // is passed over, so the fourth case finds 2121 in the second group, while 65536 is one past the
  // largest port and gives nothing. The 20-digit number must fail too, not wrap round to some
  // valid port.
  const std::pair<std::string, std::optional<uint16_t>> cases[] = {
      {"229 Entering Extended Passive Mode (|||50000|)", 50000},
      {"229 (|||1|)", 1},
      {"229 (|||65535|)", 65535},
      {"229 (|||x|) then (|||2121|)", 2121},
      {"229 (|||65536|)", std::nullopt},
      {"229 (|||99999999999999999999|)", std::nullopt},
      {"229 (||50000|)", std::nullopt},
      {"229 (|||50000)", std::nullopt},
      {"229 Entering Extended Passive Mode", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(detail::epsv_port(text), port) << text;
}

TEST(FtpRulesTest, SizeIsTheNumberThatEndsTheReply) {
  // The number must be a word of its own at the very end, after trailing white space is dropped:
  // "213 x1234" has digits at the end but no size. The reply code is not a size either, so a bare
  // "213" gives nothing. In a multi-line reply the last line decides.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"213 1234\r\n", 1234},
      {"213 0", 0},
      {"213\t77 \r\n", 77},
      {"213-File status\r\n213 536870912\r\n", 536870912},
      {"213 18446744073709551615", UINT64_MAX},
      {"213 18446744073709551616", std::nullopt},  // past the 64-bit range
      {"213", std::nullopt},
      {"213 ", std::nullopt},
      {"213 size unknown", std::nullopt},
      {"213 x1234", std::nullopt},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(detail::size_from_reply(text), size) << text;
}

TEST(FtpRulesTest, ArgumentsWithLineBreaksOrNulAreRefused) {
  EXPECT_EQ(detail::argument_problem("tarvion -> /srv/x y"), "");
  EXPECT_EQ(detail::argument_problem("a\rb"), "command argument contains a line break");
  EXPECT_EQ(detail::argument_problem("a\nDELE b"), "command argument contains a line break");
  // The explicit length of 3 is needed: built from the literal alone, the string would stop at the
  // NUL and hold just "a", which is a valid argument.
  EXPECT_EQ(detail::argument_problem(std::string("a\0b", 3)),
            "command argument contains a NUL character");
}

TEST(FtpRulesTest, ListingLinesLoseTheirLineEndOnly) {
  // One LF and at most one CR before it are removed, so "tarvion\r\r\n" keeps a CR, as does a CR
  // inside the name. A line with nothing left gives no value instead of an empty string. The lone
  // byte E9 is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion\r\n",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion"},
      {"tarvion\n", "tarvion"},
      {"tarvion", "tarvion"},  // the last line may lack its LF
      {"tar\rvion\r\n", "tar\rvion"},
      {"tarvion\r\r\n", "tarvion\r"},
      {"\r\n", std::nullopt},
      {"\n", std::nullopt},
      {"caf\xe9\n", "caf\xef\xbf\xbd"},
  };
  for (const auto& [raw, line] : cases) EXPECT_EQ(detail::listing_line(raw), line) << raw;
}

TEST(FtpRulesTest, ErrorTexts) {
  EXPECT_EQ(FtpError::connection(platform::timeout_error()).text(),
            "Connection error: " + platform::timeout_error().text());
  EXPECT_EQ(FtpError::malformed().text(), "Response contains an invalid syntax");
  FtpError unexpected;
  unexpected.kind = FtpErrorKind::UnexpectedReply;
  unexpected.reply_code = 530;
  unexpected.reply_text = "530 Login incorrect.";
  // The code appears twice because the bracketed number is reply_code and the text after it is the
  // full reply, which starts with its own code. The two can differ: an unknown 299 shows as [0]
  // 299.
  EXPECT_EQ(unexpected.text(), "Invalid response: [530] 530 Login incorrect.");
}

// ---- A session against a scripted server ------------------------------------------------

TEST(FtpClientTest, GreetingIsReadByTheRules) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string result;
  };
  // A multi-line greeting ends only at a line with its own code followed by a space: "230 " has
  // another code, and "2200" has a digit where the space belongs. Closing before any reply is a
  // malformed reply, but closing after "220-" lines is a connection failure, since a reply had
  // begun. The empty script sends nothing, so the inactivity limit ends that case. The 421 case
  // also shows that trailing spaces are cut from the text.
  std::vector<Case> cases = {
      {"single line", {reply("220 ready")}, "ok"},
      {"multi-line", {send("220-Welcome\r\n220-to the server\r\n220 ready\r\n")}, "ok"},
      {"other codes inside",
       {send("220-Welcome\r\n230 not the end\r\n2200 nor this\r\n220 ready\r\n")},
       "ok"},
      {"closed at once", {close_control()}, "Response contains an invalid syntax"},
      {"line too short", {send("22\r\n")}, "Response contains an invalid syntax"},
      {"no code", {reply("hello there")}, "Response contains an invalid syntax"},
      {"refused", {reply("421 Too many users   ")}, "Invalid response: [421] 421 Too many users"},
      {"unknown code", {reply("299 odd")}, "Invalid response: [0] 299 odd"},
      {"multi-line then close",
       {send("220-Welcome\r\n220-more\r\n"), close_control()},
       "Connection error: the server closed the connection in the middle of a reply"},
      {"silence", {}, "Connection error: " + platform::timeout_error().text()},
  };
  for (Case& c : cases) {
    ScriptedFtpServer server(c.script);
    auto session = FtpSession::connect(server.address(), kLimits);
    EXPECT_EQ(text_of(session), c.result) << c.name;
  }
}

TEST(FtpClientTest, RefusedConnectIsAConnectionFailure) {
  uint16_t port;
  {
    // Port 0 lets the system choose a free port. The listener goes away at the end of this block,
    // which leaves a port number where nothing should be listening.
    auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
    ASSERT_TRUE(listener.has_value());
    port = listener->local_address()->port;
  }
  auto session = FtpSession::connect(platform::ipv4_address(127, 0, 0, 1, port), kLimits);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, FtpErrorKind::Connection);
  // The wording between prefix and closing parenthesis comes from the system and differs between
  // platforms, so only the two ends are compared.
  EXPECT_TRUE(session.error().text().starts_with("Connection error: ")) << session.error().text();
  EXPECT_TRUE(session.error().text().ends_with(")")) << "the system's text with its code";
}

TEST(FtpClientTest, LoginSendsPassOnlyAfter331) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string result;
    Commands sent;
  };
  // PASS follows 331 and nothing else: 230 ends the login at once, and 332 is a failure although
  // the client knows the code. The last two cases check that control characters in a reply cannot
  // reach the user's terminal. ESC, BEL, the raw byte 9B, U+009B in valid UTF-8 and the direction
  // override U+202E each become U+FFFD, and so do the CR and the LF between two reply lines. The
  // literals are split after 9b because a hex escape would otherwise swallow the digits that
  // follow.
  std::vector<Case> cases = {
      {"password asked",
       {expect("USER anonymous", "331 Send password"), expect("PASS marzipans", "230 Welcome")},
       "ok",
       {"USER anonymous", "PASS marzipans"}},
      {"no password needed", {expect("USER anonymous", "230 Welcome")}, "ok", {"USER anonymous"}},
      {"account needed",
       {expect("USER anonymous", "332 Need account for login")},
       "Invalid response: [332] 332 Need account for login",
       {"USER anonymous"}},
      {"user refused",
       {expect("USER anonymous", "530 Not logged in")},
       "Invalid response: [530] 530 Not logged in",
       {"USER anonymous"}},
      {"password refused",
       {expect("USER anonymous", "331 Send password"), expect("PASS marzipans", "530 Wrong")},
       "Invalid response: [530] 530 Wrong",
       {"USER anonymous", "PASS marzipans"}},
      {"refused with terminal escapes",  // clipboard, window title, clear screen, raw CSI
       {expect("USER anonymous", "530 \x1b]52;c;ZWNobyBoaQ==\x07\x1b]0;x\x07\x1b[2J\x9b" "31m")},
       "Invalid response: [530] 530 \uFFFD]52;c;ZWNobyBoaQ==\uFFFD\uFFFD]0;x\uFFFD\uFFFD[2J"
       "\uFFFD31m",
       {"USER anonymous"}},
      {"refused over two lines",
       {expect("USER anonymous", "530-No \xc2\x9b" "2J\r\n530 \u202Eend")},
       "Invalid response: [530] 530-No \uFFFD2J\uFFFD\uFFFD530 \uFFFDend",
       {"USER anonymous"}},
  };
  for (Case& c : cases) {
    // The greeting is put in front here so that the table shows only the login exchange.
    c.script.insert(c.script.begin(), reply("220 ready"));
    ScriptedFtpServer server(c.script);
    {
      // The session lives only in this inner block, so the control connection is closed before the
      // server is asked for the commands it received.
      auto session = FtpSession::connect(server.address(), kLimits);
      ASSERT_TRUE(session.has_value()) << c.name;
      EXPECT_EQ(text_of(session->login("anonymous", "marzipans")), c.result) << c.name;
    }
    EXPECT_EQ(server.commands(), c.sent) << c.name;
  }
}

TEST(FtpClientTest, ArgumentsThatWouldSplitACommandAreNeverSent) {
  // The script has nothing after the greeting, as none of the calls below may reach the server.
  // All of them share one session, which shows that a refused argument leaves it usable.
  ScriptedFtpServer server({reply("220 ready")});
  {
    auto session = FtpSession::connect(server.address(), kLimits);
    ASSERT_TRUE(session.has_value());
    const std::string refused = "Connection error: command argument contains a line break";
    EXPECT_EQ(text_of(session->login("anonymous\r\nDELE x", "pw")), refused);
    // The user name is valid here, yet the empty command list at the end shows that USER was not
    // sent either: the password has to be checked before the first command goes out.
    EXPECT_EQ(text_of(session->login("anonymous", "pw\nDELE x")), refused);
    EXPECT_EQ(text_of(session->change_folder("tarvion\rDELE x")), refused);
    EXPECT_EQ(text_of(session->size("a\nb")), refused);
    EXPECT_EQ(text_of(session->retrieve("a\r\nb")), refused);
    // The length 8 keeps the NUL and the four characters behind it in the argument.
    EXPECT_EQ(text_of(session->change_folder(std::string("tar\0vion", 8))),
              "Connection error: command argument contains a NUL character");
  }
  EXPECT_EQ(server.commands(), Commands{});  // not even the EPSV of the retrieval
}

TEST(FtpClientTest, SimpleCommandsAcceptTheirCodes) {
  ScriptedFtpServer server({reply("220 ready"), expect("TYPE I", "200 Type set to I"),
                            expect("CWD tarvion", "250 Okay"), expect("CWD nope", "550 No such"),
                            expect("TYPE I", "504 Not implemented"), expect("QUIT", "221 Bye"),
                            expect("QUIT", "500 Unknown")});
  {
    auto session = FtpSession::connect(server.address(), kLimits);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(text_of(session->set_binary_type()), "ok");
    EXPECT_EQ(text_of(session->change_folder("tarvion")), "ok");
    // A refused command does not break the session: its reply has been read in full, so the next
    // command gets its own reply and not a leftover.
    EXPECT_EQ(text_of(session->change_folder("nope")), "Invalid response: [550] 550 No such");
    EXPECT_EQ(text_of(session->set_binary_type()), "Invalid response: [504] 504 Not implemented");
    EXPECT_EQ(text_of(session->quit()), "ok");
    // A successful quit leaves the client's end open, so a second QUIT is still sent and its 500
    // is reported like any other refusal.
    EXPECT_EQ(text_of(session->quit()), "Invalid response: [500] 500 Unknown");
  }
  EXPECT_EQ(server.commands(),
            (Commands{"TYPE I", "CWD tarvion", "CWD nope", "TYPE I", "QUIT", "QUIT"}));
}

TEST(FtpClientTest, SizeRepliesAreParsed) {
  // Two kinds of failure are told apart: 550 is a reply with an unaccepted code, while a 213
  // without a usable size is malformed. The fourth size is above the 64-bit maximum of about 1.8 *
  // 10^19. The last reply does end in the number 12, but a reply that is not valid UTF-8 is
  // rejected as a whole.
  ScriptedFtpServer server({reply("220 ready"), expect("SIZE a.zip", "213 536870912"),
                            expect("SIZE b.zip", "550 Nope"), expect("SIZE c.zip", "213 unknown"),
                            expect("SIZE d.zip", "213 99999999999999999999"),
                            expect("SIZE e.zip", "213 \xff 12")});
  {
    auto session = FtpSession::connect(server.address(), kLimits);
    ASSERT_TRUE(session.has_value());
    auto size = session->size("a.zip");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, 536870912u);
    EXPECT_EQ(text_of(session->size("b.zip")), "Invalid response: [550] 550 Nope");
    EXPECT_EQ(text_of(session->size("c.zip")), "Response contains an invalid syntax");
    EXPECT_EQ(text_of(session->size("d.zip")), "Response contains an invalid syntax");
    EXPECT_EQ(text_of(session->size("e.zip")), "Response contains an invalid syntax");
  }
}

TEST(FtpClientTest, ListingComesOverTheDataConnection) {
  // The data covers the line rules in one stream: a blank line that must vanish, an invalid byte,
  // a CR inside a line and a last line without an end. Five lines are sent and four come back.
  ScriptedFtpServer server({reply("220 ready"), epsv(),
                            expect("LIST", "150 Here comes the listing"),
                            data("drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 Tarvion\r\n"
                                 "\r\n"
                                 "caf\xe9\r\n"
                                 "with\rcr\r\n"
                                 "last line without end"),
                            reply("226 Done")});
  // The optional allows the session to be replaced by a moved one and destroyed on demand. The
  // move has to take the connection, the reader's buffered bytes and the limits along, or the
  // listing below would fail.
  std::optional<FtpSession> session;
  {
    auto connected = FtpSession::connect(server.address(), kLimits);
    ASSERT_TRUE(connected.has_value());
    session.emplace(std::move(*connected));  // a moved session keeps working
  }
  auto lines = session->list();
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, (Commands{"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 Tarvion", "caf\xef\xbf\xbd",
                              "with\rcr", "last line without end"}));
  // Destroys the session, and with it the control connection, before the commands are read.
  session.reset();
  EXPECT_EQ(server.commands(), (Commands{"EPSV", "LIST"}));
}

TEST(FtpClientTest, ListingFailures) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string result;
  };
  const std::string timed_out = "Connection error: " + platform::timeout_error().text();
  // A 229 without a usable port counts as an unexpected reply, so the user sees what the server
  // said, but a 229 that is not UTF-8 is malformed even though its port is readable. A closing 451
  // fails the listing although all its data arrived. A reset of the data connection is reported as
  // malformed data, whereas silence on it keeps the time-out text; the 500 ms of inactivity run
  // out long before the 60 s pace window.
  std::vector<Case> cases = {
      {"EPSV refused",
       {expect("EPSV", "500 Unknown command")},
       "Invalid response: [500] 500 Unknown command"},
      {"EPSV not implemented", {expect("EPSV", "502 No")}, "Invalid response: [502] 502 No"},
      {"EPSV without port",
       {expect("EPSV", "229 Entering Extended Passive Mode")},
       "Invalid response: [229] 229 Entering Extended Passive Mode"},
      {"EPSV port too large",
       {expect("EPSV", "229 Entering Extended Passive Mode (|||70000|)")},
       "Invalid response: [229] 229 Entering Extended Passive Mode (|||70000|)"},
      {"EPSV not UTF-8",
       {expect("EPSV", "229 \xff (|||2121|)")},
       "Response contains an invalid syntax"},
      {"LIST refused",
       {epsv(), expect("LIST", "550 Permission denied")},
       "Invalid response: [550] 550 Permission denied"},
      {"closing reply refused",
       {epsv(), expect("LIST", "125 Go"), data("x\r\n"), reply("451 Local error")},
       "Invalid response: [451] 451 Local error"},
      {"data broken",
       {epsv(), expect("LIST", "150 Go"), data_reset("")},
       "Response contains an invalid syntax"},
      {"data silent", {epsv(), expect("LIST", "150 Go")}, timed_out},
  };
  for (Case& c : cases) {
    c.script.insert(c.script.begin(), reply("220 ready"));
    ScriptedFtpServer server(c.script);
    auto session = FtpSession::connect(server.address(), kLimits);
    ASSERT_TRUE(session.has_value()) << c.name;
    EXPECT_EQ(text_of(session->list()), c.result) << c.name;
  }
}

TEST(FtpClientTest, DataGoesToTheControlConnectionsHost) {
  // Over IPv6 the EPSV port can only be reached on ::1, the host of the control connection.
  ScriptedFtpServer server({reply("220 ready"), epsv(), expect("LIST", "150 Go"),
                            data("tarvion\r\n"), reply("250 Done")},
                           ServerOptions{.ipv6 = true});
  auto session = FtpSession::connect(server.address(), kLimits);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  auto lines = session->list();
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, Commands{"tarvion"});
}

TEST(FtpClientTest, RetrievalReadsUntilTheServerCloses) {
  std::string payload(100000, 'x');
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so NUL, CR, LF and FF
  // all occur and a conversion of any of them would show. With 100000 bytes and a buffer of 8192,
  // at least 13 reads are needed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ScriptedFtpServer server({reply("220 ready"), epsv(), expect("RETR a.zip", "150 Opening"),
                            data(payload), reply("226 Transfer complete"), epsv(),
                            expect("RETR b.zip", "550 No such file")});
  {
    auto session = FtpSession::connect(server.address(), kLimits);
    ASSERT_TRUE(session.has_value());
    auto data_conn = session->retrieve("a.zip");
    ASSERT_TRUE(data_conn.has_value()) << data_conn.error().text();
    std::string got;
    uint8_t buf[8192];
    for (;;) {
      auto n = data_conn->read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      // Zero bytes is the only sign of the end; a short read is normal and just means that less
      // had arrived.
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, payload);
    // Takes over the data connection and reads the 226. Without this step that reply would still
    // be waiting and would be taken for the answer to the next EPSV.
    EXPECT_EQ(text_of(session->finish_retrieval(std::move(*data_conn))), "ok");
    // A refusal of RETR comes after EPSV has already succeeded, so retrieve must return the 550
    // and not a data connection.
    EXPECT_EQ(text_of(session->retrieve("b.zip")), "Invalid response: [550] 550 No such file");
  }
  EXPECT_EQ(server.commands(), (Commands{"EPSV", "RETR a.zip", "EPSV", "RETR b.zip"}));
}

TEST(FtpClientTest, BrokenDataConnectionFailsTheRead) {
  ScriptedFtpServer server({reply("220 ready"), epsv(), expect("RETR a.zip", "150 Opening"),
                            data_reset(std::string(50000, 'y'))});
  auto session = FtpSession::connect(server.address(), kLimits);
  ASSERT_TRUE(session.has_value());
  auto data_conn = session->retrieve("a.zip");
  ASSERT_TRUE(data_conn.has_value());
  uint8_t buf[8192];
  // Starts out holding the value 0, which the loop condition would take for the end of the data;
  // the body therefore has to run once before the test.
  std::expected<size_t, FtpError> n;
  do n = data_conn->read(buf);
  while (n && *n > 0);
  // How many of the 50000 bytes arrive before the reset can vary, so only the kind of ending is
  // checked. Taking it for a normal end would pass a cut file off as complete.
  ASSERT_FALSE(n.has_value()) << "the reset must not look like the end of the data";
  EXPECT_EQ(n.error().kind, FtpErrorKind::Connection);
}

// ---- Against a hostile server: bounded memory and time --------------------------------

TEST(FtpPaceTest, AWindowWithTooFewBytesEndsTheTransfer) {
  using Clock = TransferPace::Clock;
  // The clock's zero point is enough, since the pace works with differences between the times
  // passed in and nothing here really waits.
  const Clock::time_point t0{};
  TransferPace pace(1024, 60000ms, t0);
  EXPECT_EQ(pace.wait_left(t0), 60000ms);
  EXPECT_EQ(pace.wait_left(t0 + 59s), 1000ms);
  EXPECT_TRUE(pace.note(1000, t0 + 30s));
  // 1000 + 24 is exactly 1024, which meets the minimum, and the time is exactly the window's end.
  // The count then starts again from zero.
  EXPECT_TRUE(pace.note(24, t0 + 60s));  // 1024 by the window's end: a new window starts
  EXPECT_EQ(pace.wait_left(t0 + 60s), 60000ms);
  EXPECT_TRUE(pace.note(1, t0 + 100s));   // one byte every 40 s ...
  // The second window runs from 60 s to 120 s. Nothing arrives between 100 s and 140 s, so the
  // shortfall is noticed at 140 s, with 2 bytes counted against the 1024 required.
  EXPECT_FALSE(pace.note(1, t0 + 140s));  // ... is too slow once the window is over
  TransferPace silent(1024, 60000ms, t0);
  // Zero here means that the window is over, while for the tracker without a minimum below it
  // means no limit. The following call of note tells the two apart: it fails here and succeeds
  // there.
  EXPECT_EQ(silent.wait_left(t0 + 60s), 0ms);
  EXPECT_FALSE(silent.note(0, t0 + 60s));
  TransferPace off(0, 60000ms, t0);  // no minimum
  EXPECT_EQ(off.wait_left(t0), 0ms);
  EXPECT_TRUE(off.note(0, t0 + 3600s));
}

TEST(FtpRulesTest, DurationsAsTheUserReadsThem) {
  EXPECT_EQ(detail::duration_text(60000ms), "60 s");
  EXPECT_EQ(detail::duration_text(250ms), "250 ms");
}

// Limits shrunk so that each case ends in a fraction of a second; the outcome is what counts.
FtpLimits short_limits() {
  // Inactivity is set to 2 s, well above the 300 ms of reply_time and pace_window, so that a
  // trickling server is ended by those limits and not by the inactivity limit.
  FtpLimits limits{2000ms, 2000ms};
  limits.reply_time = 300ms;
  limits.reply_bytes = 4096;
  limits.listing_line_bytes = 4096;
  limits.listing_lines = 1000;
  limits.listing_bytes = 200000;
  limits.pace_bytes = 1024;
  limits.pace_window = 300ms;
  return limits;
}

// The same size caps with generous times, for the cases a cap must end: on a loaded machine
// (or under Wine) a fast server can still take longer than 300 ms to fill a cap, and the time
// limits must not get there first.
FtpLimits size_limits() {
  FtpLimits limits = short_limits();
  limits.reply_time = 30s;
  limits.pace_window = 30s;
  return limits;
}

TEST(FtpClientTest, RepliesThatNeverEndAreCut) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string result;
  };
  // The size cap covers the whole reply and does not wait for a line end. In the multi-line case,
  // 8 bytes and then 10 per line pass 4096 at the 409th repeated line (4098). The last case totals
  // 4006 + 8 = 4014 bytes and is accepted. In the trickles every arrival restarts the inactivity
  // limit, so only the time limit on the whole reply can end them; a first line that arrives
  // promptly does not extend it.
  std::vector<Case> cases = {
      {"a line without end",
       {send_endless(std::string(1000, 'x'))},
       "Connection error: the server's reply is longer than 4096 bytes"},
      {"a line that ends too late",
       {send(std::string(5000, '2') + "\r\n")},
       "Connection error: the server's reply is longer than 4096 bytes"},
      {"a multi-line reply without end",
       {send("220-hi\r\n"), send_endless("220-more\r\n")},
       "Connection error: the server's reply is longer than 4096 bytes"},
      {"a trickle",
       {trickle("220 ready\r\n", 100ms)},
       "Connection error: the server's reply did not arrive within 300 ms"},
      {"a multi-line trickle",
       {send("220-hi\r\n"), trickle("220 ready\r\n", 100ms)},
       "Connection error: the server's reply did not arrive within 300 ms"},
      {"just within the caps", {send("220-" + std::string(4000, 'x') + "\r\n220 ok\r\n")}, "ok"},
  };
  for (Case& c : cases) {
    ScriptedFtpServer server(c.script);
    // The limits are chosen by the expected text: a case about time gets the 300 ms limits, the
    // others the 30 s ones. If the message is reworded, this search has to change with it.
    bool timed = c.result.find("did not arrive") != std::string::npos;
    auto session = FtpSession::connect(server.address(), timed ? short_limits() : size_limits());
    EXPECT_EQ(text_of(session), c.result) << c.name;
  }
}

TEST(FtpClientTest, ListingsThatNeverEndAreCut) {
  const std::string line = "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 folder\r\n";
  std::string lines_1000;
  for (int i = 0; i < 1000; ++i) lines_1000 += line;
  // Sent in 512-byte pieces: one send per tiny piece is slow enough under Wine to make the
  // case last many seconds.
  std::string empty_lines;
  // 256 empty lines of 2 bytes make the 512-byte piece.
  for (int i = 0; i < 256; ++i) empty_lines += "\r\n";
  struct Case {
    const char* name;
    Step data;
    std::string result;
  };
  // A folder line has 47 bytes, so 1000 of them are 47000, far below the 200000-byte cap, and the
  // line cap is reached first. Empty lines are dropped and do not count as lines: 200000 bytes of
  // them are 100000 lines, yet the size cap ends that case. Exactly 1000 lines are still allowed.
  // The pace failure keeps its own reason, unlike a reset, which a listing reports as malformed.
  std::vector<Case> cases = {
      {"one endless line", data_endless(std::string(1000, 'x')),
       "Connection error: a line of the listing is longer than 4096 bytes"},
      {"endless lines", data_endless(line),
       "Connection error: the listing has more than 1000 lines"},
      {"endless empty lines, size counted", data_endless(empty_lines),
       "Connection error: the listing is larger than 200000 bytes"},
      {"a trickle", data_trickle(line, 20ms),
       "Connection error: the transfer received fewer than 1024 bytes in 300 ms"},
      {"as many lines as allowed", data(lines_1000), "ok"},
  };
  for (Case& c : cases) {
    ScriptedFtpServer server(
        {reply("220 ready"), epsv(), expect("LIST", "150 Go"), c.data, reply("226 Done")});
    // As for the replies, the expected text selects the limits; the other messages say longer,
    // more or larger than, so they do not match.
    bool timed = c.result.find("fewer than") != std::string::npos;
    auto session = FtpSession::connect(server.address(), timed ? short_limits() : size_limits());
    ASSERT_TRUE(session.has_value()) << c.name;
    EXPECT_EQ(text_of(session->list()), c.result) << c.name;
  }
}

TEST(FtpClientTest, ATricklingRetrievalFails) {
  ScriptedFtpServer server({reply("220 ready"), epsv(), expect("RETR a.zip", "150 Opening"),
                            data_trickle(std::string(1000, 'y'), 20ms)});
  auto session = FtpSession::connect(server.address(), short_limits());
  ASSERT_TRUE(session.has_value());
  auto data_conn = session->retrieve("a.zip");
  ASSERT_TRUE(data_conn.has_value());
  uint8_t buf[8192];
  std::expected<size_t, FtpError> n;
  // Used only in the failure message, to show how much had arrived if the data ended normally
  // instead of being cut off.
  size_t got = 0;
  do {
    n = data_conn->read(buf);
    if (n) got += *n;
  } while (n && *n > 0);
  ASSERT_FALSE(n.has_value()) << got << " bytes, then the end of the data";
  EXPECT_EQ(n.error().text(),
            "Connection error: the transfer received fewer than 1024 bytes in 300 ms");
}

// ---- A session against a real server ----------------------------------------------------

TEST(FtpClientTest, WorksWithARealServer) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  std::string payload = "PK\x03\x04 not really a zip \r\n\x00\xff";
  server.put_file("tarvion/tarvion.zip", payload);
  server.make_folder("temp");

  auto session = FtpSession::connect(platform::ipv4_address(127, 0, 0, 1, server.port()), kLimits);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(text_of(session->login("anonymous", "marzipans")), "ok");
  // Must come before the transfer: in the ASCII type a server may convert line ends, and the size
  // and content compared below would no longer match.
  EXPECT_EQ(text_of(session->set_binary_type()), "ok");
  auto lines = session->list();
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  ASSERT_EQ(lines->size(), 2u);
  // Owner, date and column widths are up to the server, so only the name at the end is compared,
  // with the space before it to rule out a longer name. The indexes rely on the server listing
  // tarvion before temp.
  EXPECT_TRUE((*lines)[0].ends_with(" tarvion")) << (*lines)[0];
  EXPECT_TRUE((*lines)[1].ends_with(" temp")) << (*lines)[1];
  EXPECT_EQ(text_of(session->change_folder("tarvion")), "ok");
  auto size = session->size("tarvion.zip");
  ASSERT_TRUE(size.has_value()) << size.error().text();
  EXPECT_EQ(*size, payload.size());
  auto data_conn = session->retrieve("tarvion.zip");
  ASSERT_TRUE(data_conn.has_value()) << data_conn.error().text();
  std::string got;
  uint8_t buf[8192];
  for (;;) {
    auto n = data_conn->read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, payload);
  // The closing reply has to be read before the next command, so that the SIZE below gets its own
  // 550.
  EXPECT_EQ(text_of(session->finish_retrieval(std::move(*data_conn))), "ok");
  // Only the code is compared, as the wording after it belongs to the server.
  EXPECT_TRUE(text_of(session->size("missing.zip")).starts_with("Invalid response: [550] 550 "));
  EXPECT_EQ(text_of(session->quit()), "ok");
}

}  // namespace

}  // namespace ftp
