#include "ftp/file_retrieval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace ftp {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;

struct Retrieved {
  std::string outcome;  // "ok <bytes>" or "<kind> whole=<0|1>: <text>"
  std::string content;
  std::string observed;  // what the observer saw
};

const char* kind_name(RetrievalFailure::Kind kind) {
  switch (kind) {
    case RetrievalFailure::Kind::Transfer:
      return "Transfer";
    case RetrievalFailure::Kind::Disk:
      return "Disk";
    case RetrievalFailure::Kind::TooLong:
      return "TooLong";
    case RetrievalFailure::Kind::TooShort:
      return "TooShort";
    case RetrievalFailure::Kind::AfterData:
      return "AfterData";
  }
  return "?";
}

// Retrieves "f.bin", announced as `size` bytes, from a server playing `script` after the
// greeting, into `target` (a scratch file when empty); with `read_into`, each read lands
// where it says.
Retrieved retrieve(std::vector<Step> script, uint64_t size, std::string target = "",
                   std::function<std::span<uint8_t>(size_t)> read_into = nullptr) {
  script.insert(script.begin(), reply("220 ready"));
  ScriptedFtpServer server(script);
  test_env::ScratchDir work;
  if (target.empty()) target = work / "f.bin";
  Retrieved result;
  {
    auto session = FtpSession::connect(server.address(), FtpLimits{2000ms, 1000ms});
    EXPECT_TRUE(session.has_value());
    if (!session) return result;
    auto file = platform::create_for_write(target);
    EXPECT_TRUE(file.has_value());
    if (!file) return result;
    RetrievalOptions options;
    options.expected_size = size;
    options.chunk_bytes = 1000;
    options.read_into = std::move(read_into);
    options.on_received = [&](std::span<const uint8_t> bytes) {
      result.observed.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    auto got = retrieve_to_file(*session, "f.bin", *file, options);
    if (got) {
      result.outcome = "ok " + std::to_string(*got);
    } else {
      result.outcome = std::string(kind_name(got.error().kind)) +
                       " whole=" + (got.error().whole() ? "1" : "0") + ": " + got.error().text();
    }
  }
  if (platform::stat_path(target)->kind == platform::FileKind::File)
    result.content = test_env::read_file(target);
  return result;
}

std::string bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 23));
  return s;
}

TEST(FileRetrievalTest, HoldsTheTransferToTheAnnouncedSize) {
  const std::string payload = bytes(5000);
  struct Case {
    const char* what;
    std::vector<Step> data_and_after;
    uint64_t size;
    std::string outcome;
    std::string content;  // also what the observer saw
  } cases[] = {
      {"exactly the announced bytes", {data(payload), reply("226 Done")}, 5000, "ok 5000", payload},
      {"empty file", {data(""), reply("226 Done")}, 0, "ok 0", ""},
      // The excess is never read, let alone written: one byte past the size is enough.
      {"more than announced",
       {data(payload + std::string(1 << 20, 'x')), reply("226 Done")},
       5000,
       "TooLong whole=0: el servidor envio mas de los 5000 bytes anunciados",
       payload},
      {"more than an empty file",
       {data("x"), reply("226 Done")},
       0,
       "TooLong whole=0: el servidor envio mas de los 0 bytes anunciados",
       ""},
      {"fewer than announced",
       {data(payload.substr(0, 1234)), reply("226 Done")},
       5000,
       "TooShort whole=0: llegaron 1234 de los 5000 bytes anunciados",
       payload.substr(0, 1234)},
      {"closing reply refused after every byte",
       {data(payload), reply("451 Local error")},
       5000,
       "AfterData whole=1: Invalid response: [451] 451 Local error",
       payload},
      {"RETR refused", {}, 5000, "Transfer whole=0: Invalid response: [550] 550 No", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Step> script = {epsv()};
    if (std::string(c.what) == "RETR refused") {
      script.push_back(expect("RETR f.bin", "550 No"));
    } else {
      script.push_back(expect("RETR f.bin", "150 Go"));
    }
    script.insert(script.end(), c.data_and_after.begin(), c.data_and_after.end());
    Retrieved r = retrieve(script, c.size);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_TRUE(r.content == c.content) << r.content.size() << " bytes in the file";
    EXPECT_TRUE(r.observed == c.content) << r.observed.size() << " bytes observed";
  }
}

// A caller that keeps the bytes (the hash's ring) has each read land in its buffer, never
// more than the read may ask for; when it has none to give, the retrieval's own serves.
TEST(FileRetrievalTest, ReadsLandWhereTheCallerAsks) {
  const std::string payload = bytes(5000);
  for (bool too_long : {false, true}) {
    SCOPED_TRACE(too_long ? "more than announced" : "exactly the announced bytes");
    std::vector<uint8_t> ring(2500);
    size_t calls = 0, at = 0, largest_asked = 0;
    std::span<uint8_t> given;
    auto read_into = [&](size_t most) {
      largest_asked = std::max(largest_asked, most);
      given = {};
      // Pieces of up to 700 bytes around the ring, and every fourth call nothing at all.
      if (++calls % 4 != 0) {
        if (at == ring.size()) at = 0;
        size_t n = std::min({most, size_t{700}, ring.size() - at});
        given = std::span<uint8_t>(ring).subspan(at, n);
        at += given.size();
      }
      return given;
    };
    Retrieved r = retrieve({epsv(), expect("RETR f.bin", "150 Go"),
                            data(too_long ? payload + "xyz" : payload), reply("226 Done")},
                           5000, "", read_into);
    EXPECT_EQ(r.outcome, too_long ? "TooLong whole=0: el servidor envio mas de los 5000 bytes "
                                    "anunciados"
                                  : "ok 5000");
    EXPECT_TRUE(r.content == payload) << r.content.size() << " bytes in the file";
    EXPECT_TRUE(r.observed == payload) << r.observed.size() << " bytes observed";
    EXPECT_EQ(largest_asked, 1000u);
    EXPECT_GE(calls, 8u);  // 700 bytes at most, three reads in four
    EXPECT_GT(ring.size(), static_cast<size_t>(std::count(ring.begin(), ring.end(), 0)))
        << "nothing landed in the caller's buffer";
  }
}

TEST(FileRetrievalTest, DataBrokenOffIsATransferFailureUnlessEveryByteCame) {
  const std::string payload = bytes(3000);
  Retrieved short_one =
      retrieve({epsv(), expect("RETR f.bin", "150 Go"), data_reset(payload)}, 9000);
  EXPECT_TRUE(short_one.outcome.starts_with("Transfer whole=0: Connection error: "))
      << short_one.outcome;
  Retrieved whole = retrieve({epsv(), expect("RETR f.bin", "150 Go"), data_reset(payload)}, 3000);
  EXPECT_TRUE(whole.outcome.starts_with("AfterData whole=1: Connection error: ")) << whole.outcome;
  EXPECT_TRUE(whole.content == payload);
}

#ifndef _WIN32
// A disk that refuses the bytes is the disk's failure, with the system's own text.
TEST(FileRetrievalTest, AFullDiskIsADiskFailure) {
  Retrieved r =
      retrieve({epsv(), expect("RETR f.bin", "150 Go"), data(bytes(5000))}, 5000, "/dev/full");
  EXPECT_EQ(r.outcome, "Disk whole=0: no se pudo escribir el archivo local: " +
                           platform::error_from_code(28).text());
  EXPECT_EQ(r.observed, "");
}
#endif

// A small file read into memory (a signature): whole when it fits, cut at the cap when it
// goes on (the session stays in step for what follows), and a missing one fails as RETR.
TEST(FtpClientTest, SmallRetrievalsStopAtTheirCap) {
  ScriptedFtpServer server({reply("220 ready"), epsv(), expect("RETR a.minisig", "150 Go"),
                            data("four short lines\n"), reply("226 Done"), epsv(),
                            expect("RETR b.minisig", "150 Go"),
                            data_endless(std::string(1000, 'z')), reply("426 Aborted"),
                            expect("SIZE c", "213 5"), epsv(),
                            expect("RETR c.minisig", "550 No such file")});
  auto session = FtpSession::connect(server.address(), FtpLimits{2000ms, 500ms});
  ASSERT_TRUE(session.has_value());
  auto text_of = [](const auto& result) { return result ? "ok" : result.error().text(); };
  auto whole = retrieve_small(*session, "a.minisig", 4097);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(*whole, "four short lines\n");
  auto cut = retrieve_small(*session, "b.minisig", 4097);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_EQ(*cut, std::string(4097, 'z'));
  EXPECT_EQ(text_of(session->size("c")), "ok");
  EXPECT_EQ(text_of(retrieve_small(*session, "c.minisig", 4097)),
            "Invalid response: [550] 550 No such file");
}

}  // namespace

}  // namespace ftp
