/*
 * Drives download_package against two kinds of FTP server and checks what a caller would see: the
 * outcome, the console lines, the local package, the pending failure and the hash. The first half
 * goes through download_from, which plays a fixed script of replies, so that refusals, early
 * closings and odd answers come at an exact step. The second half uses a real server, for cuts,
 * resumptions and downloads carried over to a later start. Both halves work in a scratch folder
 * that is made the working folder, because the package is created under a relative name. The
 * package is read back only after the session and the file handle have gone out of scope.
 */
#include "retrieval/download.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "retrieval/package_folder.h"
#include "retrieval/server_session.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace retrieval {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using Commands = std::vector<std::string>;

using test_env::outcome_text;

// With the maximum age at 0, download_package builds no release record: it sends no MDTM, which
// the scripts do not answer, and writes under the package's own name from the first byte. The
// session in download_from takes its limits from its own FtpLimits, which repeat these figures as
// 2000 and 1000 ms.
run::UpdaterSettings test_settings() {
  run::UpdaterSettings s;
  s.connect_timeout_secs = 2;
  s.inactivity_timeout_secs = 1;
  // The scripts speak one download's commands: going on after a cut, and keeping a cut
  // download for the next start, are tested against a real server below.
  s.cut_download_max_age_secs = 0;
  s.download_resumes = 0;
  return s;
}

// The reference for the hash tests: all the bytes go in with one update on the calling thread. The
// download feeds the same bytes in pieces through a second thread, so equal results show that no
// piece was lost, repeated or swapped.
signing::FileHash one_thread_hash(const std::string& bytes) {
  signing::FileHasher hasher;
  hasher.update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return hasher.finish();
}

// The seed is fixed, so two calls with one size give the same bytes, and a shorter pattern is the
// beginning of a longer one. Each byte is the low part of one generator value, which makes a
// shifted or repeated block show up in a comparison.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 gen(7);
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// One download step (and the closing after it) against a scripted server, in a scratch
// working folder.
struct Downloaded {
  // In the form outcome_text gives: "Proceed", "SkipInstallation", or "LaunchInErrorMode: "
  // followed by the failure's text.
  std::string outcome;
  std::string stop_text;  // the stop's text, when the step stopped the run
  // Console lines in the order they were written; those sent to the error output carry the prefix
  // "ERR:".
  std::string transcript;
  bool has_file = false;
  std::optional<std::string> content;  // the local package, when it exists
  run::RunContext ctx;
  // What the server received, in order, so that a test can also show that a command was not sent.
  Commands sent;
};

// Runs one scripted download. The script is taken by value, so the greeting can be put in front of
// it here and the caller may run the same script again. A null hasher gives the plain file and a
// hasher the guarded one, with the hashing thread.
Downloaded download_from(std::vector<Step> script, const std::string& package = "tarvion.zip",
                         bool close_too = false,
                         const run::UpdaterSettings& settings = test_settings(),
                         signing::FileHasher* hasher = nullptr) {
  // The greeting is what connect waits for; the callers' scripts therefore begin with the first
  // command after it, SIZE.
  script.insert(script.begin(), reply("220 ready"));
  ScriptedFtpServer server(script);
  // Entered, because download_package opens the package by its bare name, relative to the working
  // folder.
  test_env::ScratchDir work(/*enter=*/true);
  Downloaded result;
  result.ctx.package_name = package;
  {
    // The inner block ends the file handle, the transcript and the session before the package is
    // read back, so the content is what the step leaves behind.
    auto session = ftp::FtpSession::connect(server.address(), ftp::FtpLimits{2000ms, 1000ms});
    EXPECT_TRUE(session.has_value());
    if (!session) return result;
    test_env::Transcript transcript;
    auto file = download_package(*session, result.ctx, settings, hasher);
    result.outcome = outcome_text(file);
    result.has_file = file.has_value();
    // The stop's text exists only when there is no file; otherwise stop_text stays empty.
    if (!file) result.stop_text = file.error().text;
    // Takes place while the file is still open. A failed QUIT is recorded in the same context,
    // which is how the pending failure of the download can be replaced.
    if (close_too) close_ftp_session(*session, result.ctx);
    // Taken after the closing, so that the lines of a failed QUIT are included.
    result.transcript = transcript.all();
  }
  // A package that was never created leaves the optional empty, which the tests tell apart from a
  // package of zero bytes.
  if (platform::path_exists(package)) result.content = test_env::read_file(package);
  result.sent = server.commands();
  return result;
}

TEST(DownloadTest, CopiesThePackageAndPrintsItsSize) {
  std::string payload = pattern(100000);
  auto result = download_from({expect("SIZE tarvion.zip", "213 100000"), epsv(),
                               expect("RETR tarvion.zip", "150 Opening BINARY mode"), data(payload),
                               reply("226 Transfer complete"), expect("QUIT", "221 Goodbye")},
                              "tarvion.zip", /*close_too=*/true);
  EXPECT_EQ(result.outcome, "Proceed");
  // An exact match, so it also shows that the progress bar adds nothing to the transcript.
  EXPECT_EQ(result.transcript, "Tamano del archivo: 100000 bytes\n");
  EXPECT_TRUE(result.has_file);
  EXPECT_EQ(result.content, payload);
  EXPECT_FALSE(result.ctx.pending_failure.has_value());
  // One retrieval and nothing more: no MDTM, as no cut download is kept, and no second EPSV, as
  // nothing is resumed.
  EXPECT_EQ(result.sent, (Commands{"SIZE tarvion.zip", "EPSV", "RETR tarvion.zip", "QUIT"}));
}

// A package that is not the size announced is marked broken (the driver removes it without
// trying to extract it), and the file is closed so that it can be removed.
TEST(DownloadTest, APackageOfAnotherSizeIsBroken) {
  struct Case {
    const char* what;
    std::string sent;
    std::string why;
    std::string content;
  } cases[] = {
      {"fewer bytes", "12345", "llegaron 5 de los 10 bytes anunciados", "12345"},
      {"more bytes", std::string(1 << 20, 'x'), "el servidor envio mas de los 10 bytes anunciados",
       std::string(10, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result =
        download_from({expect("SIZE tarvion.zip", "213 10"), epsv(),
                       expect("RETR tarvion.zip", "125 Go"), data(c.sent), reply("250 Done")});
    // Not whole: the installation is skipped, the file closed for the finish step to remove.
    EXPECT_EQ(result.outcome, "SkipInstallation");
    // The size line comes first because SIZE was answered properly; the mismatch is known only
    // once the data has come.
    EXPECT_EQ(result.transcript,
              "Tamano del archivo: 10 bytes\nERR:Error al descargar el archivo: " + c.why + "\n");
    EXPECT_FALSE(result.has_file);
    // The size announced is the limit for writing: of the 1048576 bytes sent in the second case,
    // only the first 10 reach the file.
    EXPECT_EQ(result.content, c.content);
    // A package that is not whole returns its failure in the stop, before the line that would set
    // the pending failure.
    EXPECT_FALSE(result.ctx.pending_failure.has_value());
    EXPECT_EQ(result.stop_text, "Error al descargar el archivo: " + c.why);
  }
}

// Every byte arrived and only the closing failed: the package still gets its extraction.
TEST(DownloadTest, AWholePackageWithAFailedClosingIsNotBroken) {
  // Four bytes are announced and four arrive, so the 451 leaves the package whole: the step keeps
  // the text as the pending failure and still returns the open file.
  auto result =
      download_from({expect("SIZE tarvion.zip", "213 4"), epsv(),
                     expect("RETR tarvion.zip", "150 Go"), data("abcd"), reply("451 Local error")});
  EXPECT_EQ(result.outcome, "Proceed");
  EXPECT_TRUE(result.has_file);
  EXPECT_EQ(result.content, "abcd");
  // The code appears twice because the text gives it in brackets and then the server's line, which
  // begins with it.
  EXPECT_EQ(result.ctx.pending_failure.value_or(""),
            "Error al descargar el archivo: Invalid response: [451] 451 Local error");
}

// The size is asked before anything local is touched, so a refusal or an answer without a number
// leaves no file, not even an empty one.
TEST(DownloadTest, SizeFailuresAbortBeforeTheFileExists) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string why;
  };
  std::vector<Case> cases = {
      {"550",
       {expect("SIZE tarvion.zip", "550 Could not get file size.")},
       "Invalid response: [550] 550 Could not get file size."},
      {"no number",
       {expect("SIZE tarvion.zip", "213 unknown")},
       "Response contains an invalid syntax"},
  };
  for (Case& c : cases) {
    auto result = download_from(c.script);
    EXPECT_EQ(result.outcome, "LaunchInErrorMode: Error al obtener el tamano del archivo: " + c.why)
        << c.name;
    // The size line is missing here, since it is printed only after a valid answer.
    EXPECT_EQ(result.transcript, "ERR:Error al obtener el tamano del archivo: " + c.why + "\n")
        << c.name;
    EXPECT_FALSE(result.has_file) << c.name;
    EXPECT_FALSE(result.content.has_value()) << c.name;
  }
}

TEST(DownloadTest, LocalFileThatCannotBeCreatedAborts) {
  // Opening a file in the same missing folder yields the system's own error text, which differs
  // between platforms and so is not written out in the test.
  test_env::ScratchDir probe;
  auto expected = platform::create_for_write(probe / "no-such-folder/tarvion.zip");
  // Must hold before error() is read: an expected that has a value has no error to give.
  ASSERT_FALSE(expected.has_value());
  std::string why = expected.error().text();

  auto result = download_from({expect("SIZE no-such-folder/tarvion.zip", "213 3")},
                              "no-such-folder/tarvion.zip");
  EXPECT_EQ(result.outcome, "LaunchInErrorMode: Error al crear el archivo local: " + why);
  EXPECT_EQ(result.transcript,
            "Tamano del archivo: 3 bytes\nERR:Error al crear el archivo local: " + why + "\n");
  EXPECT_FALSE(result.has_file);
  // The local file is opened before the retrieval begins, so a folder that cannot be written to
  // costs no transfer.
  EXPECT_EQ(result.sent, Commands{"SIZE no-such-folder/tarvion.zip"});  // no retrieval
}

// Each case ends short of the 300000 bytes announced, so the failure is found in the stop's text
// and pending_failure stays empty. The cases follow the order of a retrieval: EPSV, RETR, the data
// and its closing.
TEST(DownloadTest, BrokenTransfersBecomeThePendingFailure) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string why;  // the whole text, or its start for system texts
    bool exact;
    std::string content_prefix;
  };
  // Built from the platform's own timeout error, so the text matches on each system. The silent
  // case reaches it through the 1000 ms limit of the session.
  const std::string timed_out = "Connection error: " + platform::timeout_error().text();
  std::string payload = pattern(300000);
  std::vector<Case> cases = {
      {"EPSV refused",
       {expect("EPSV", "500 Unknown command")},
       "Invalid response: [500] 500 Unknown command",
       true,
       ""},
      {"EPSV port out of range",
       {expect("EPSV", "229 Extended (|||99999|)")},
       "Invalid response: [229] 229 Extended (|||99999|)",
       true,
       ""},
      {"RETR refused",
       {epsv(), expect("RETR tarvion.zip", "550 Permission denied.")},
       "Invalid response: [550] 550 Permission denied.",
       true,
       ""},
      {"connection reset mid-transfer",
       {epsv(), expect("RETR tarvion.zip", "150 Go"), data_reset(payload.substr(0, 200000))},
       "Connection error: ",
       false,
       ""},
      {"closed early, then 426",
       {epsv(), expect("RETR tarvion.zip", "150 Go"), data(payload.substr(0, 20000)),
        reply("426 Connection closed; transfer aborted.")},
       "llegaron 20000 de los 300000 bytes anunciados",
       true,
       payload.substr(0, 20000)},
      {"data connection silent",
       {epsv(), expect("RETR tarvion.zip", "150 Go")},
       timed_out,
       true,
       ""},
  };
  // Added once for each case, outside the inner loop: both runs, with and without a hasher, use
  // the same script.
  for (Case& c : cases) {
    c.script.insert(c.script.begin(), expect("SIZE tarvion.zip", "213 300000"));
    // A build with a key hashes on a second thread: a transfer that breaks off must end the
    // same way, with that thread done and every byte that arrived hashed.
    for (bool hashed : {false, true}) {
      SCOPED_TRACE(hashed ? "hashed" : "not hashed");
      // A new hasher for each run, because its state goes on from the bytes it has already seen.
      std::optional<signing::FileHasher> hasher;
      if (hashed) hasher.emplace();
      auto result = download_from(c.script, "tarvion.zip", false, test_settings(),
                                  hasher ? &*hasher : nullptr);
      // Short of the announced size: broken, closed for the finish step to remove.
      EXPECT_EQ(result.outcome, "SkipInstallation") << c.name;
      EXPECT_FALSE(result.has_file) << c.name;
      // The file exists even when EPSV or RETR is refused, since it is created before either is
      // sent; it is then empty.
      ASSERT_TRUE(result.content.has_value()) << c.name;
      // A reset may lose bytes still on their way, so the amount is left open. What did arrive
      // must be the package's beginning, without gaps.
      EXPECT_TRUE(payload.starts_with(*result.content)) << c.name << ": the bytes that arrived";
      EXPECT_TRUE(result.content->starts_with(c.content_prefix)) << c.name;
      EXPECT_FALSE(result.ctx.pending_failure.has_value()) << c.name;
      std::string failure = "Error al descargar el archivo: " + c.why;
      std::string lines = "Tamano del archivo: 300000 bytes\nERR:" + failure;
      // After a reset the rest of the text comes from the system, so only its start is fixed; the
      // transcript must still end with the very text the stop carries.
      if (c.exact) {
        EXPECT_EQ(result.stop_text, failure) << c.name;
        EXPECT_EQ(result.transcript, lines + "\n") << c.name;
      } else {
        EXPECT_TRUE(result.stop_text.starts_with(failure)) << c.name;
        EXPECT_TRUE(result.transcript.starts_with(lines)) << c.name;
        EXPECT_TRUE(result.transcript.ends_with(result.stop_text + "\n")) << c.name;
      }
      if (hasher) {
        // Compared with the file's own content and not with the payload, because the number of
        // bytes that arrived is not fixed.
        EXPECT_EQ(hasher->finish(), one_thread_hash(*result.content)) << c.name;
      }
    }
  }
}

TEST(DownloadTest, FailedQuitReplacesThePendingFailure) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string pending;  // empty: none
    std::string lines;
  };
  // In the second case all 400000 announced bytes are sent before the reset, so the package counts
  // as whole and the outcome is Proceed. The download fails on the data connection without reading
  // the 426, which is still waiting when QUIT is sent and is taken for its answer.
  std::vector<Case> cases = {
      {"clean download, QUIT refused",
       {expect("SIZE tarvion.zip", "213 4"), epsv(), expect("RETR tarvion.zip", "150 Go"),
        data("abcd"), reply("226 Done"), expect("QUIT", "500 Not now")},
       "Error al cerrar la conexion FTP: Invalid response: [500] 500 Not now",
       "Tamano del archivo: 4 bytes\nERR:Error al cerrar la conexion FTP: Invalid response: [500] "
       "500 Not now\n"},
      {"broken transfer, its 426 read as the answer to QUIT",
       {expect("SIZE tarvion.zip", "213 400000"), epsv(), expect("RETR tarvion.zip", "150 Go"),
        data_reset(pattern(400000)), reply("426 Failure writing network stream."),
        expect("QUIT", "221 Goodbye")},
       "Error al cerrar la conexion FTP: Invalid response: [426] 426 Failure writing network "
       "stream.",
       ""},
      {"QUIT closes the connection",
       {expect("SIZE tarvion.zip", "213 4"), epsv(), expect("RETR tarvion.zip", "150 Go"),
        data("abcd"), reply("226 Done"), expect("QUIT", ""), close_control()},
       "Error al cerrar la conexion FTP: Response contains an invalid syntax",
       "Tamano del archivo: 4 bytes\nERR:Error al cerrar la conexion FTP: Response contains an "
       "invalid syntax\n"},
  };
  for (Case& c : cases) {
    auto result = download_from(c.script, "tarvion.zip", /*close_too=*/true);
    EXPECT_EQ(result.outcome, "Proceed") << c.name;
    EXPECT_TRUE(result.ctx.pending_failure.has_value()) << c.name;
    // The closing's text alone: it takes the place of the download's failure and is not added to
    // it.
    EXPECT_EQ(result.ctx.pending_failure.value_or(""), c.pending) << c.name;
    // The lines are left empty where the download's own message contains a system text; then only
    // the order of the two messages is checked.
    if (!c.lines.empty()) {
      EXPECT_EQ(result.transcript, c.lines) << c.name;
    } else {
      // The download's own line first, then the closing's.
      EXPECT_TRUE(result.transcript.find("ERR:Error al descargar el archivo: Connection error: ") <
                  result.transcript.find("ERR:" + c.pending + "\n"))
          << c.name << "\n"
          << result.transcript;
    }
  }
}

// ---- Against a real server --------------------------------------------------------------

struct RealRun {
  std::string transcript;
  run::RunContext ctx;
  std::optional<std::string> content;
};

// The connection, the package folder, the download and the QUIT (the run's steps 2 and 3,
// driver/run.h) as the run takes them, in a scratch working folder.
RealRun real_download(RealFtpServer& server, const std::string& app_name,
                      const std::string& existing_local = "",
                      signing::FileHasher* hasher = nullptr) {
  test_env::ScratchDir work(/*enter=*/true);
  // Written under the application's name, which is also the local package's name only when the
  // server's package is called the same.
  if (!existing_local.empty()) test_env::write_file(app_name, existing_local);
  run::UpdaterSettings settings = test_env::local_server_settings(server.port());
  // A package of 1 MiB is 16 chunks of this size, so the tests with large payloads cover many
  // chunks.
  settings.copy_chunk_bytes = 65536;
  RealRun run;
  run.ctx.app_name = app_name;
  {
    test_env::Transcript transcript;
    auto session = open_ftp_session(settings);
    EXPECT_EQ(outcome_text(session), "Proceed");
    if (!session) return run;
    // Has to come before the download, which reads the package's name from the context that this
    // call fills in.
    EXPECT_EQ(outcome_text(choose_package_folder(*session, run.ctx, settings)), "Proceed");
    auto file = download_package(*session, run.ctx, settings, hasher);
    EXPECT_EQ(outcome_text(file), "Proceed");
    close_ftp_session(*session, run.ctx);
    run.transcript = transcript.all();
  }
  // Looked up by the name chosen during the run, which can differ from app_name: "tarvion" may
  // lead to "tarvion_v2".
  if (platform::path_exists(run.ctx.package_name))
    run.content = test_env::read_file(run.ctx.package_name);
  return run;
}

TEST(DownloadTest, RealServerCleanDownload) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  std::string payload = pattern(1 << 20);
  server.put_file("tarvion/tarvion.zip", payload);
  // A stale, longer local file is truncated and rewritten.
  auto run = real_download(server, "tarvion.zip", std::string((1 << 20) + 5000, 'z'));
  EXPECT_EQ(run.transcript,
            "Conexin TCP exitosa al servidor: 127.0.0.1:" + std::to_string(server.port()) +
                "\nTamano del archivo: 1048576 bytes\n");
  EXPECT_FALSE(run.ctx.pending_failure.has_value()) << run.ctx.pending_failure.value_or("");
  EXPECT_EQ(run.ctx.package_name, "tarvion.zip");
  // Stops the test here if there is no package, as the next line reads through the optional.
  ASSERT_TRUE(run.content.has_value());
  // A plain comparison, so that a failure prints a short message and not a megabyte of bytes.
  EXPECT_TRUE(*run.content == payload) << "the bytes differ";
}

// With a key, the hash is of exactly the bytes that landed: none, or many slots of the hashing
// ring and a byte over.
TEST(DownloadTest, RealServerHashedDownload) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  // The sizes are 0 and 5242881 bytes. The first checks that the hashing thread ends properly when
  // it is given no bytes, the second that the last single byte is not left behind.
  for (size_t size : {size_t{0}, size_t{(5 << 20) + 1}}) {
    SCOPED_TRACE(size);
    std::string payload = pattern(size);
    server.put_file("tarvion/tarvion.zip", payload);
    signing::FileHasher hasher;
    auto run = real_download(server, "tarvion.zip", "", &hasher);
    EXPECT_FALSE(run.ctx.pending_failure.has_value()) << run.ctx.pending_failure.value_or("");
    // An empty optional is not equal to an empty string, so with size 0 a missing package still
    // fails here.
    EXPECT_TRUE(run.content == payload) << "the bytes differ";
    EXPECT_EQ(hasher.finish(), one_thread_hash(payload));
  }
}

TEST(DownloadTest, RealServerEmptyPackage) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("tarvion/tarvion.zip", "");
  auto run = real_download(server, "tarvion.zip");
  EXPECT_EQ(run.transcript, "Conexin TCP exitosa al servidor: 127.0.0.1:" +
                                std::to_string(server.port()) + "\nTamano del archivo: 0 bytes\n");
  EXPECT_FALSE(run.ctx.pending_failure.has_value()) << run.ctx.pending_failure.value_or("");
  // A package of zero bytes is a complete one: the file must exist and be empty.
  EXPECT_EQ(run.content, "");
}

// The folder on the server is named tarvion_v2 and the application tarvion; the package is then
// asked for, and saved, under the folder's name.
TEST(DownloadTest, RealServerPackageNamedAfterTheFolder) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("tarvion_v2/tarvion_v2", "package bytes");
  auto run = real_download(server, "tarvion");
  EXPECT_EQ(run.ctx.package_name, "tarvion_v2");
  EXPECT_EQ(run.content, "package bytes");
  EXPECT_FALSE(run.ctx.pending_failure.has_value()) << run.ctx.pending_failure.value_or("");
}

// A line that drops: the rest comes on a new data connection (and a new session after a
// reset), one line each time, and the bytes are the package's in order, hash included.
TEST(DownloadTest, RealServerCutDownloadsGoOn) {
  const std::string payload = pattern(3 << 20);
  const std::string resumed = "ERR:⚠️  Descarga interrumpida en ";
  const std::string restarted = "ERR:⚠️  El servidor no permite reanudar la descarga";
  struct Case {
    const char* name;
    RealServerOptions options;
    int resumes, restarts;
  };
  // The payload is 3145728 bytes and each cut_after entry limits one transfer; later transfers run
  // to their end. Half is 1572864, so one resumption is enough. Three cuts of 1 MiB still need a
  // third resumption, because a resumed transfer asks again for some bytes already kept. With REST
  // ignored, the one resumption is followed by a restart from byte 0.
  const Case cases[] = {
      {"closed at a half", {.cut_after = {payload.size() / 2}}, 1, 0},
      {"reset three times", {.cut_after = {1 << 20, 1 << 20, 1 << 20}, .cut_with_reset = true},
       3, 0},
      {"REST ignored", {.cut_after = {1 << 20}, .ignore_rest = true}, 1, 1},
  };
  // Counts how often a message occurs, searching on from one character after the last match.
  auto count = [](const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    RealFtpServer server(c.options);
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("tarvion/tarvion.zip", payload);
    signing::FileHasher hasher;
    auto run = real_download(server, "tarvion.zip", "", &hasher);
    EXPECT_FALSE(run.ctx.pending_failure.has_value())
        << c.name << ": " << run.ctx.pending_failure.value_or("");
    EXPECT_TRUE(run.content == payload) << c.name << ": the bytes differ";
    // After a restart from byte 0 the hash must have been started over too; otherwise it would
    // hold the first megabyte twice.
    EXPECT_EQ(hasher.finish(), one_thread_hash(payload)) << c.name;
    EXPECT_EQ(count(run.transcript, resumed), c.resumes) << c.name << "\n" << run.transcript;
    EXPECT_EQ(count(run.transcript, restarted), c.restarts) << c.name << "\n" << run.transcript;
  }
}

// A download cut off at one start goes on at the next when the server shows the same release,
// and starts anew when it shows another.
TEST(DownloadTest, RealServerNextStartGoesOnOnlyWithTheSameRelease) {
  const std::string payload = pattern(2 << 20);
  // The second transfer is not cut (a cut past its end), the third is.
  RealFtpServer server({.cut_after = {1 << 20, 1ull << 40, 1 << 20}});
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("tarvion/tarvion.zip", payload);
  // One folder for all four starts, since the cut download and its record have to outlive the
  // start that left them.
  test_env::ScratchDir work(/*enter=*/true);
  run::UpdaterSettings settings = test_env::local_server_settings(server.port());
  // With no resumptions a cut ends the start at once, and going on is left to the next one.
  settings.download_resumes = 0;
  // Stands for one run of the program: a new context and a new session each time, with only the
  // folder's files carried over. The file handle is a temporary that is gone before the next
  // start.
  auto start = [&](std::string& transcript) {
    run::RunContext ctx;
    ctx.app_name = "tarvion.zip";
    test_env::Transcript lines;
    auto session = open_ftp_session(settings);
    EXPECT_TRUE(session.has_value());
    if (!session) return std::string("no session");
    EXPECT_EQ(outcome_text(choose_package_folder(*session, ctx, settings)), "Proceed");
    std::string outcome = outcome_text(download_package(*session, ctx, settings));
    transcript = lines.all();
    return outcome;
  };
  // Both names are written out, so a change in how they are formed shows up here; files left by an
  // earlier start would no longer be found.
  const std::string partial = "tarvion.zip.parcial-descarga";
  const std::string record = "tarvion.zip.parcial-descarga.registro";
  std::string said;
  EXPECT_EQ(start(said), "SkipInstallation");
  EXPECT_EQ(platform::entry_kind(partial), platform::FileKind::File);
  EXPECT_EQ(platform::entry_kind(record), platform::FileKind::File);
  EXPECT_NE(said.find("Descarga parcial conservada para el proximo inicio: 1048576 de 2097152"),
            std::string::npos)
      << said;

  const uint64_t sent_before = server.sent_bytes();
  EXPECT_EQ(start(said), "Proceed");
  EXPECT_NE(said.find("Se continua la descarga parcial: 1048576 de 2097152 bytes"),
            std::string::npos)
      << said;
  EXPECT_TRUE(test_env::read_file("tarvion.zip") == payload) << "the bytes differ";
  // Half the payload is 1048576 bytes, and 8192 more are allowed for those asked for again to
  // compare with the kept ones. A full download of 2097152 bytes would exceed the limit.
  EXPECT_LE(server.sent_bytes() - sent_before, payload.size() / 2 + 8192);
  // The renaming takes the cut download away and the step then removes the record, so a finished
  // download leaves only the package.
  EXPECT_EQ(platform::entry_kind(partial), platform::FileKind::Missing);
  EXPECT_EQ(platform::entry_kind(record), platform::FileKind::Missing);

  // Cut again; then the server holds another release: the kept bytes are not used.
  ASSERT_TRUE(platform::remove_file("tarvion.zip").has_value());
  EXPECT_EQ(start(said), "SkipInstallation");
  // Its size alone, 3145728 against the 2097152 in the record, marks it as another release, even
  // if both files were stored within the same second.
  const std::string next = pattern(3 << 20);
  server.put_file("tarvion/tarvion.zip", next);
  EXPECT_EQ(start(said), "Proceed");
  // This line is what shows that the kept bytes were dropped: the new pattern begins with the same
  // bytes as the old one, so the content alone could not tell.
  EXPECT_NE(said.find("Descarga parcial descartada (es de otra version del paquete)"),
            std::string::npos)
      << said;
  EXPECT_TRUE(test_env::read_file("tarvion.zip") == next) << "the bytes differ";
}

}  // namespace

}  // namespace retrieval
