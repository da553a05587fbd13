#include "ftp/resumable_retrieval.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace ftp {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using Commands = std::vector<std::string>;

const FtpLimits kResumeLimits{2000ms, 1000ms};

struct Outcome {
  std::string result;               // "ok <bytes>", or the failure's text
  std::string content;              // the local file afterwards
  std::string observed;             // what on_received saw, restarts included
  std::vector<std::string> events;  // "resume <offset> <attempt>/<most>" or "restart <offset>"
  std::vector<Commands> commands;   // each server's, the first one's first
};

// Retrieves "f.bin" of `size` bytes into a scratch file that holds `kept` already, from a
// server playing `script` after its greeting; each reconnection goes to the next server of
// `later`, which plays its script after its greeting.
Outcome retrieve_resuming(std::vector<Step> script, uint64_t size, std::string kept = "",
                 std::vector<std::vector<Step>> later = {}) {
  std::vector<std::unique_ptr<ScriptedFtpServer>> servers;
  later.insert(later.begin(), std::move(script));
  for (auto& s : later) {
    s.insert(s.begin(), reply("220 ready"));
    servers.push_back(std::make_unique<ScriptedFtpServer>(s));
  }
  test_env::ScratchDir work;
  const std::string target = work / "f.bin";
  test_env::write_file(target, kept);
  Outcome outcome;
  {
    auto session = FtpSession::connect(servers[0]->address(), kResumeLimits);
    EXPECT_TRUE(session.has_value());
    if (!session) return outcome;
    auto file = platform::open_file(target, platform::OpenOptions{.write = true, .read = true});
    EXPECT_TRUE(file.has_value());
    if (!file) return outcome;
    RetrievalOptions options;
    options.expected_size = size;
    options.chunk_bytes = 4;
    options.on_received = [&](std::span<const uint8_t> bytes) {
      outcome.observed.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    ResumePolicy policy;
    policy.overlap_bytes = 2;
    size_t next = 1;
    policy.reconnect = [&]() -> std::expected<FtpSession, FtpError> {
      if (next == servers.size()) return std::unexpected(FtpError::connection("no more servers"));
      return FtpSession::connect(servers[next++]->address(), kResumeLimits);
    };
    policy.on_event = [&](const ResumeEvent& e) {
      outcome.events.push_back(e.kind == ResumeEvent::Kind::Restart
                                   ? "restart " + std::to_string(e.offset)
                                   : "resume " + std::to_string(e.offset) + " " +
                                         std::to_string(e.attempt) + "/" + std::to_string(e.most));
    };
    auto got = retrieve_resuming(*session, "f.bin", *file, kept.size(), options, policy);
    outcome.result = got ? "ok " + std::to_string(*got) : got.error().text();
  }
  for (auto& server : servers) outcome.commands.push_back(server->commands());
  outcome.content = test_env::read_file(target);
  return outcome;
}

// What a server that sends `bytes` of f.bin on RETR, after EPSV, plays.
std::vector<Step> sends(std::string bytes, std::string rest = "") {
  std::vector<Step> steps = {epsv()};
  if (!rest.empty()) steps.push_back(expect("REST " + rest, "350 Restarting"));
  steps.push_back(expect("RETR f.bin", "150 Go"));
  steps.push_back(data(std::move(bytes)));
  steps.push_back(reply("226 Done"));
  return steps;
}

TEST(ResumableRetrievalTest, ACutTransferGoesOnWhereItStopped) {
  // Closed early, its 426 read: the same session asks for the rest, two bytes before the cut.
  auto closed = retrieve_resuming({epsv(), expect("RETR f.bin", "150 Go"), data("abcdef"),
                          reply("426 Cut"), epsv(), expect("REST 4", "350 Restarting"),
                          expect("RETR f.bin", "150 Go"), data("efghij"), reply("226 Done")},
                         10);
  EXPECT_EQ(closed.result, "ok 10");
  EXPECT_EQ(closed.content, "abcdefghij");
  EXPECT_EQ(closed.observed, "abcdefghij") << "each byte once";
  EXPECT_EQ(closed.events, (std::vector<std::string>{"resume 6 1/3"}));

  // Reset, the closing reply unread: a new session asks for the rest.
  auto reset = retrieve_resuming({epsv(), expect("RETR f.bin", "150 Go"), data_reset("abcdef")}, 10, "",
                        {sends("efghij", "4")});
  EXPECT_EQ(reset.result, "ok 10");
  EXPECT_EQ(reset.content, "abcdefghij");
  EXPECT_EQ(reset.observed, "abcdefghij");
  ASSERT_EQ(reset.commands.size(), 2u);
  EXPECT_EQ(reset.commands[1], (Commands{"EPSV", "REST 4", "RETR f.bin"}));

  // Bytes kept from an earlier run: the first transfer is the rest already.
  auto kept = retrieve_resuming(sends("efghij", "4"), 10, "abcdef");
  EXPECT_EQ(kept.result, "ok 10");
  EXPECT_EQ(kept.content, "abcdefghij");
  EXPECT_EQ(kept.observed, "ghij");
  EXPECT_TRUE(kept.events.empty());
}

TEST(ResumableRetrievalTest, AServerThatCannotRestartGetsOneFullDownload) {
  // Refused: the session is in step, and the whole file comes on it.
  std::vector<Step> refused = {epsv(), expect("REST 4", "502 No restarts")};
  for (Step& s : sends("abcdefghij")) refused.push_back(s);
  auto r = retrieve_resuming(refused, 10, "abcdef");
  EXPECT_EQ(r.result, "ok 10");
  EXPECT_EQ(r.content, "abcdefghij");
  EXPECT_EQ(r.observed, "abcdefghij");
  EXPECT_EQ(r.events, (std::vector<std::string>{"restart 6"}));

  // Ignored: the bytes before the cut do not match, so nothing kept is overwritten by them;
  // the dropped transfer left the session out of step.
  auto ignored = retrieve_resuming(
      {epsv(), expect("REST 4", "350 Restarting"), expect("RETR f.bin", "150 Go"),
       data("abcdefghij")},
      10, "abcdeX", {sends("abcdefghij")});
  EXPECT_EQ(ignored.result, "ok 10");
  EXPECT_EQ(ignored.content, "abcdefghij");
  EXPECT_EQ(ignored.events, (std::vector<std::string>{"restart 6"}));

  // The full download breaks too: that is the end of it.
  auto broken = retrieve_resuming({epsv(), expect("REST 4", "502 No"), epsv(), expect("RETR f.bin", "150 Go"),
                          data("abc"), reply("426 Cut")},
                         10, "abcdef");
  EXPECT_EQ(broken.result, "llegaron 3 de los 10 bytes anunciados");
  EXPECT_EQ(broken.events, (std::vector<std::string>{"restart 6"}));
}

TEST(ResumableRetrievalTest, ResumesAreCounted) {
  auto cut = [](std::string bytes, std::string rest) {
    std::vector<Step> steps = {epsv()};
    if (!rest.empty()) steps.push_back(expect("REST " + rest, "350 Restarting"));
    steps.push_back(expect("RETR f.bin", "150 Go"));
    steps.push_back(data(std::move(bytes)));
    steps.push_back(reply("426 Cut"));
    return steps;
  };
  std::vector<Step> script;
  for (const auto& part : {cut("abc", ""), cut("bcd", "1"), cut("cde", "2"), cut("def", "3")})
    script.insert(script.end(), part.begin(), part.end());
  auto r = retrieve_resuming(script, 10);
  EXPECT_EQ(r.result, "llegaron 6 de los 10 bytes anunciados");
  EXPECT_EQ(r.content, "abcdef");
  EXPECT_EQ(r.events, (std::vector<std::string>{"resume 3 1/3", "resume 4 2/3", "resume 5 3/3"}));

  // A file that cannot be had at all is not asked for again.
  auto missing = retrieve_resuming({epsv(), expect("RETR f.bin", "550 No such file")}, 10);
  EXPECT_EQ(missing.result, "Invalid response: [550] 550 No such file");
  EXPECT_TRUE(missing.events.empty());

  // A line that drops before the first byte is: the file comes from its start.
  auto early = retrieve_resuming({epsv(), expect("RETR f.bin", "150 Go"), data_reset("")}, 10, "",
                        {sends("abcdefghij")});
  EXPECT_EQ(early.result, "ok 10");
  EXPECT_EQ(early.content, "abcdefghij");
  EXPECT_EQ(early.events, (std::vector<std::string>{"resume 0 1/3"}));

  // Nor is a session that cannot be had again.
  auto lost = retrieve_resuming({epsv(), expect("RETR f.bin", "150 Go"), data_reset("abc")}, 10);
  EXPECT_EQ(lost.result, "Connection error: no more servers");
  EXPECT_EQ(lost.content, "abc");
}

struct RealOutcome {
  std::string result;
  bool same = false;
  uint64_t sent = 0;
  std::vector<std::string> events;
};

RealOutcome from_real_server(RealServerOptions options, const std::string& file) {
  RealFtpServer server(options);
  RealOutcome outcome;
  EXPECT_TRUE(server.running()) << server.why();
  if (!server.running()) return outcome;
  server.put_file("p/package.zip", file);
  auto open = [&]() -> std::expected<FtpSession, FtpError> {
    auto s = FtpSession::connect(platform::ipv4_address(127, 0, 0, 1, server.port()), kResumeLimits);
    if (!s) return s;
    if (auto in = s->login("anonymous", "x"); !in) return std::unexpected(in.error());
    if (auto bin = s->set_binary_type(); !bin) return std::unexpected(bin.error());
    if (auto cd = s->change_folder("p"); !cd) return std::unexpected(cd.error());
    return s;
  };
  auto session = open();
  EXPECT_TRUE(session.has_value());
  if (!session) return outcome;
  test_env::ScratchDir work;
  auto local = platform::open_file(
      work / "package.zip",
      platform::OpenOptions{.write = true, .create = true, .truncate = true, .read = true});
  EXPECT_TRUE(local.has_value());
  if (!local) return outcome;
  RetrievalOptions retrieval;
  retrieval.expected_size = file.size();
  ResumePolicy policy;
  policy.reconnect = open;
  policy.on_event = [&](const ResumeEvent& e) {
    outcome.events.push_back(e.kind == ResumeEvent::Kind::Restart ? "restart" : "resume");
  };
  auto got = retrieve_resuming(*session, "package.zip", *local, 0, retrieval, policy);
  outcome.result = got ? "ok" : got.error().text();
  (void)local->close();
  outcome.same = test_env::read_file(work / "package.zip") == file;
  (void)session->quit();
  outcome.sent = server.sent_bytes();
  return outcome;
}

TEST(ResumableRetrievalTest, CutByARealServer) {
  const std::string file = test_env::numbered_file(1'000'000);
  struct Case {
    const char* name;
    std::vector<uint64_t> cuts;
    bool reset;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"cut at half", {500'000}, false, {"resume"}},
      {"cut at 99 %, reset", {990'000}, true, {"resume"}},
      {"cut three times", {300'000, 300'000, 300'000}, false, {"resume", "resume", "resume"}},
  };
  for (const Case& c : cases) {
    RealServerOptions options;
    options.cut_after = c.cuts;
    options.cut_with_reset = c.reset;
    RealOutcome r = from_real_server(options, file);
    EXPECT_EQ(r.result, "ok") << c.name;
    EXPECT_TRUE(r.same) << c.name;
    EXPECT_EQ(r.events, c.events) << c.name;
    EXPECT_GE(r.sent, file.size()) << c.name;
    // A reset throws away what still sat in the server's socket buffer, which its count
    // includes: only an orderly cut says what the client asked for twice.
    if (!c.reset) EXPECT_LE(r.sent, file.size() * 105 / 100) << c.name;
  }

  // Sent from the start again after a cut: one full download, and the file whole.
  RealServerOptions ignoring;
  ignoring.cut_after = {400'000};
  ignoring.ignore_rest = true;
  RealOutcome r = from_real_server(ignoring, file);
  EXPECT_EQ(r.result, "ok");
  EXPECT_TRUE(r.same);
  EXPECT_EQ(r.events, (std::vector<std::string>{"resume", "restart"}));
}

}  // namespace

}  // namespace ftp
