#include "selfupdate/self_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "driver/run.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "selfupdate/replacement.h"
#include "tests/support/https_test_server.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/recording_cmd.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_signer.h"

namespace selfupdate {

namespace {

using test_ftp::epsv;
using test_ftp::expect;
using test_ftp::reply;

// Printed both when the server has no copy and when the sizes agree, so this line in a transcript
// does not tell the two apart.
const std::string kSameLine = "Version temporal igual, no se requiere auto-actualizacion.\n";
// Comes after the replacement script has been started, so a transcript that ends with it got past
// download, signature and script.
const std::string kStartedLine =
    "Auto-actualizacion descargada. Se reiniciara con la nueva version.\n";

// The check prints this before it fetches a signature or creates a file, so the transcripts of
// later failures begin with it too. A run that stops earlier, such as one with a restart name that
// cannot be passed, lacks it.
std::string found_line(const std::string& name) {
  return "Se encontro una version temporal distinta de " + name + ". Actualizando...\n";
}

// A copy that did not arrive whole is dropped, and this is said.
std::string dropped_lines(const std::string& name) {
  // The "ERR:" prefix is how the transcript marks text written to the error stream; all() holds
  // both streams in the order they were written.
  return found_line(name) + "ERR:La copia de " + name +
         " no llego completa; se conserva el actualizador instalado.\n";
}

// The server's copy of the updater. Under Windows the replacement script really runs and
// starts it, so there it is the stand-in application (which records its arguments in
// launched.txt); elsewhere any bytes do, several copy buffers' worth and a bit.
std::string server_copy() {
#ifdef _WIN32
  std::string dir = platform::parent_path(platform::own_executable_path().value()).value();
  return test_env::read_file(platform::join_path(dir, "fake_app.exe"));
#else
  std::string bytes;
  // Makes 3 * 8192 + 123 = 24699 bytes. The values repeat after 251 bytes, which does not divide
  // 8192: byte 0 is 0, while byte 8192 is 116. A block of that size that was lost, doubled or
  // swapped would therefore change the content and fail the comparison.
  for (size_t i = 0; i < 3 * 8192 + 123; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  return bytes;
#endif
}

using CheckResult = run::StepResult<UpdaterKept>;

// Flattens the two-level result into one comparable string. The error side is a stop of the run,
// the value side an updater that was kept, with or without a failure: UpdaterKept{"x"} becomes
// "kept, failed: x". No test expects "other stop", so an unexpected kind of stop shows up as a
// mismatch.
std::string describe(const CheckResult& r) {
  if (!r) return r.error().kind == run::Stop::Kind::Restarted ? "restarted" : "other stop";
  if (!r->failure) return "kept";
  return "kept, failed: " + *r->failure;
}

// The updater's folder ("Mis Apps", a space in it) inside the working folder, with a stand-in
// cmd that records how it was started in the native build.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = platform::get_env("PATH");
#ifndef _WIN32
    cmd_record_ = test_env::install_recording_cmd(dir_ / "bin");
#endif
    ASSERT_TRUE(platform::create_dirs(folder_));
  }
  void TearDown() override {
    // The environment belongs to the whole process, so without this a later test would inherit the
    // PATH of this one.
    platform::set_env("PATH", saved_path_);
  }

  std::string in_folder(const std::string& name) const {
    return platform::join_path(folder_, name);
  }

  // With log_in false the session stops right after the greeting, so a scripted server sees CWD
  // temp as its first command. With true it logs in and switches to binary, as the tests on the
  // real server need. Only a failed connection gives nullopt; a failed login is recorded as a test
  // failure and the session is still returned.
  static std::optional<ftp::FtpSession> connect(uint16_t port, bool log_in) {
    auto session =
        ftp::FtpSession::connect(platform::ipv4_address(127, 0, 0, 1, port), ftp::FtpLimits{});
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a session that holds a value.
    EXPECT_TRUE(session.has_value()) << session.error().text();
    if (!session) return std::nullopt;
    if (log_in) {
      auto logged_in = session->login("anonymous", "marzipans");
      EXPECT_TRUE(logged_in.has_value()) << logged_in.error().text();
      auto binary = session->set_binary_type();
      EXPECT_TRUE(binary.has_value()) << binary.error().text();
    }
    return std::move(*session);
  }

  // The session is back in the login folder: the file that lies only there has a size.
  static void expect_in_login_folder(ftp::FtpSession& session) {
    // The name is relative, so it is looked up in the folder the session stands in. A caller must
    // have put root.txt in the login folder and not under temp, or this shows nothing.
    auto size = session.size("root.txt");
    EXPECT_TRUE(size.has_value()) << size.error().text();
  }

  // What a started replacement leaves: natively the stand-in cmd's record and the files;
  // under Windows the script's real work, once it has finished.
  void expect_replacement_started(const std::string& own_path, const std::string& copy,
                                  const std::optional<std::string>& old_updater) {
    // The names are derived from own_path by the function the check itself uses, so the helper
    // works for differently named updaters.
    ReplacementFiles files = replacement_files(own_path);
#ifndef _WIN32
    // The command runs as a process of its own, hence the wait. The record holds one argument per
    // line, so the script's path, with the space of "Mis Apps" in it, must have arrived as a
    // single argument after /C.
    EXPECT_EQ(test_env::wait_for_record(cmd_record_), "/C\n" + files.script + "\n");
    EXPECT_EQ(test_env::read_file(files.new_copy), copy);
    // The expected text comes from replacement_script itself, so this checks that the right paths
    // and name went into it, not the wording of the script. "tarvion" is fixed here, so a run
    // examined by this helper has to serve that name.
    EXPECT_EQ(test_env::read_file(files.script),
              replacement_script(files.new_copy, files.updater, files.backup, "tarvion"));
    // Nothing moves before the script runs.
    if (old_updater) {
      EXPECT_EQ(test_env::read_file(own_path), *old_updater);
    }
    (void)platform::remove_file(cmd_record_);
#else
    // Polls for at most 300 * 100 ms = 30 seconds. Both conditions are needed: launched.txt shows
    // that the new updater was started, and the missing script file that the script has cleaned up
    // after itself.
    bool done = false;
    for (int i = 0; i < 300 && !done; ++i) {
      done = platform::path_exists("launched.txt") && !platform::path_exists(files.script);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A failed ASSERT leaves only this helper, not the calling test; it keeps the checks below
    // from reading files that are not there yet.
    ASSERT_TRUE(done) << "the replacement script did not finish";
    // The new updater (here the stand-in) serves the application this run served.
    EXPECT_EQ(test_env::read_file("launched.txt"), "[tarvion]\nend\n");
    // After the script's moves the copy stands under the updater's name, nothing is left under the
    // temporary one, and the previous updater, if there was one, is the backup.
    EXPECT_EQ(test_env::read_file(own_path), copy);
    EXPECT_FALSE(platform::path_exists(files.new_copy));
    if (old_updater) {
      EXPECT_EQ(test_env::read_file(files.backup), *old_updater);
    }
    (void)platform::remove_file("launched.txt");
#endif
  }

  // Must be declared before folder_, which is initialised from it. Entering the folder is what
  // makes relative names such as "launched.txt" land inside it.
  test_env::ScratchDir dir_{/*enter=*/true};
  std::string folder_ = dir_ / "Mis Apps";
  std::string saved_path_;
  // Set in the native build alone; under Windows it stays empty and is not read.
  std::string cmd_record_;
};

}  // namespace

// The refused folder change ends the check before any size is asked. The empty transcript
// separates this from a temp folder without a copy, which would print kSameLine.
TEST_F(SelfUpdateTest, WithoutATempFolderNothingIsSaidOrDone) {
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("root.txt", "login folder");
  std::string own_path = in_folder("velmora pull.exe");
  test_env::write_file(own_path, "old");

  auto session = connect(server.port(), true);
  ASSERT_TRUE(session);
  test_env::Transcript transcript;
  CheckResult result =
      check_self_update(*session, own_path, "tarvion", run::UpdaterSettings{});
  EXPECT_EQ(describe(result), "kept");
  EXPECT_EQ(transcript.all(), "");
  expect_in_login_folder(*session);
  EXPECT_FALSE(platform::path_exists(in_folder("velmora pull.tmp")));
}

// In the first row SIZE is refused for the updater's name, which counts as no copy. In the second
// "new" and "old" are both 3 bytes long, so the check calls them the same although the content
// differs: content is not compared.
TEST_F(SelfUpdateTest, NoCopyOrOneOfTheSameSizeKeepsTheUpdater) {
  struct Case {
    const char* what;
    const char* file_in_temp;
    std::string content;
  } cases[] = {
      {"no copy under the updater's name", "other.exe", "something else"},
      {"same size, other content", "velmora pull.exe", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_ftp::RealFtpServer server;
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("root.txt", "login folder");
    server.put_file(std::string("temp/") + c.file_in_temp, c.content);
    std::string own_path = in_folder("velmora pull.exe");
    test_env::write_file(own_path, "old");

    auto session = connect(server.port(), true);
    ASSERT_TRUE(session);
    test_env::Transcript transcript;
    CheckResult result =
        check_self_update(*session, own_path, "tarvion", run::UpdaterSettings{});
    EXPECT_EQ(describe(result), "kept");
    EXPECT_EQ(transcript.all(), kSameLine);
    expect_in_login_folder(*session);
    EXPECT_FALSE(platform::path_exists(in_folder("velmora pull.tmp")));
    EXPECT_EQ(test_env::read_file(own_path), "old");
  }
}

// Covers each way the sizes can call for a replacement: 11 local bytes against a longer copy, a
// local file 19 bytes longer than the copy, and no local file at all, where the local size stays
// unknown and counts as different.
TEST_F(SelfUpdateTest, ACopyOfAnotherSizeReplacesTheUpdater) {
  const std::string copy = server_copy();
  struct Case {
    const char* what;
    std::optional<std::string> local;  // nullopt: the own file cannot be read
  } cases[] = {
      {"server copy larger", std::string("old updater")},
      {"server copy smaller", copy + "and some more bytes"},
      {"own size unreadable", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_ftp::RealFtpServer server;
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("temp/velmora pull.exe", copy);
    std::string own_path = in_folder("velmora pull.exe");
    (void)platform::remove_file(own_path);
    // The rows share one folder, so the file of the row before is removed first; the row without a
    // local file then really starts without one.
    if (c.local) test_env::write_file(own_path, *c.local);

    auto session = connect(server.port(), true);
    ASSERT_TRUE(session);
    test_env::Transcript transcript;
    CheckResult result =
        check_self_update(*session, own_path, "tarvion", run::UpdaterSettings{});
    // A started replacement returns while the session still stands in temp, so these rows do not
    // check for the login folder and need no root.txt.
    EXPECT_EQ(describe(result), "restarted");
    EXPECT_EQ(transcript.all(), found_line("velmora pull.exe") + kStartedLine);
    expect_replacement_started(own_path, copy, c.local);
  }
}

// The double quote makes batch_argument refuse the name. That test comes after the size comparison
// and before the first message, so the sizes must differ for it to be reached, and the transcript
// stays empty.
TEST_F(SelfUpdateTest, ANameTheRestartCannotReceiveKeepsTheUpdater) {
  // Restarted without it, the new updater would serve another application in this folder.
  test_ftp::RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.put_file("root.txt", "login folder");
  server.put_file("temp/velmora pull.exe", server_copy());
  std::string own_path = in_folder("velmora pull.exe");
  test_env::write_file(own_path, "old updater");

  auto session = connect(server.port(), true);
  ASSERT_TRUE(session);
  test_env::Transcript transcript;
  CheckResult result =
      check_self_update(*session, own_path, "tar\"vion.zip", run::UpdaterSettings{});
  EXPECT_EQ(describe(result), "kept, failed: " + std::string(kArgumentNotPassed));
  EXPECT_EQ(transcript.all(), "");
  expect_in_login_folder(*session);
  EXPECT_FALSE(platform::path_exists(in_folder("velmora pull.tmp")));
  EXPECT_EQ(test_env::read_file(own_path), "old updater");
}

// Failures beside the updater: the download's target or the script's path taken by a
// folder. The failure is the system's, the new copy stays, and the session goes back.
TEST_F(SelfUpdateTest, LocalFileFailuresAreReportedAfterGoingBack) {
  const std::string copy = server_copy();
  struct Case {
    const char* what;
    const char* own_name;
    // Creating a file where a folder stands fails on each platform, without any need to change
    // permissions.
    const char* blocked;   // a folder stands here
    bool copy_downloaded;  // the new copy is complete on disk afterwards
    const char* new_copy;
  } cases[] = {
      {"new copy cannot be created", "velmora pull.exe", "velmora pull.tmp", false, nullptr},
      {"script cannot be written", "velmora pull.exe", "velmora pull.update.bat", true,
       "velmora pull.tmp"},
      // A name without an extension gets one appended for each of its files.
      {"name without an extension", "updater", "updater.update.bat", true, "updater.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each row, so that the blocking folder of one row cannot disturb the next.
    // Unlike the fixture's, it is not entered.
    test_env::ScratchDir scratch;
    test_ftp::RealFtpServer server;
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("root.txt", "login folder");
    server.put_file(std::string("temp/") + c.own_name, copy);
    std::string own_path = scratch / c.own_name;
    test_env::write_file(own_path, "old updater");
    std::string blocked = scratch / c.blocked;
    ASSERT_TRUE(platform::create_dirs(blocked));
    // The error the system gives for the same operation on that folder.
    auto direct = platform::create_for_write(blocked);
    // Taking the expected text from the system at run time keeps platform wording out of the
    // table. Were the folder no obstacle, the row would prove nothing, hence the assertion.
    ASSERT_FALSE(direct.has_value());

    auto session = connect(server.port(), true);
    ASSERT_TRUE(session);
    test_env::Transcript transcript;
    CheckResult result =
        check_self_update(*session, own_path, "tarvion", run::UpdaterSettings{});
    EXPECT_EQ(describe(result), "kept, failed: " + direct.error().text());
    // No error line follows the first message: these failures travel in the result alone, for the
    // driver to report, while an incomplete download is also announced at once.
    EXPECT_EQ(transcript.all(), found_line(c.own_name));
    expect_in_login_folder(*session);
    // Also guards the join below: the row whose copy could not be created has a null name here.
    if (c.copy_downloaded) {
      EXPECT_EQ(test_env::read_file(scratch / c.new_copy), copy);
    }
    EXPECT_EQ(test_env::read_file(own_path), "old updater");
#ifndef _WIN32
    EXPECT_FALSE(platform::path_exists(cmd_record_));
#endif
  }
}

// Faults only a scripted server produces. The session is used without logging in.
TEST_F(SelfUpdateTest, ServerFaults) {
  using test_ftp::data;
  using test_ftp::data_reset;
  // Rows that get as far as a download announce 99 bytes, while the local u.exe holds the 3 bytes
  // "old", so a replacement is due. They then differ in where the transfer fails: before it
  // starts, midway, in the closing reply, or by count, with 20 or 5000 bytes sent instead of 99.
  struct Case {
    const char* what;
    std::vector<test_ftp::Step> script;  // after the greeting
    std::vector<std::string> commands;
    std::string transcript;
    std::string result;  // describe(), or its beginning when `prefix`
    // Set where the system's own text for a broken connection follows, which differs between
    // platforms.
    bool prefix = false;
  } cases[] = {
      {"temp refused: skipped silently",
       {expect("CWD temp", "550 No such directory")},
       {"CWD temp"},
       "",
       "kept"},
      {"EPSV refused while a replacement is due",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 99"),
        expect("EPSV", "500 EPSV not understood"), expect("CWD ..", "250 OK")},
       {"CWD temp", "SIZE u.exe", "EPSV", "CWD .."},
       dropped_lines("u.exe"),
       "kept, failed: Invalid response: [500] 500 EPSV not understood"},
      {"transfer broken off",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 99"), epsv(),
        expect("RETR u.exe", "150 Here it comes"), data_reset(std::string(20, 'x')),
        expect("CWD ..", "250 OK")},
       {"CWD temp", "SIZE u.exe", "EPSV", "RETR u.exe", "CWD .."},
       dropped_lines("u.exe"),
       "kept, failed: Connection error: ",
       true},
      {"closing reply refused",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 99"), epsv(),
        expect("RETR u.exe", "125 Go ahead"), data(std::string(99, 'x')),
        reply("451 Local error in processing"), expect("CWD ..", "250 OK")},
       {"CWD temp", "SIZE u.exe", "EPSV", "RETR u.exe", "CWD .."},
       dropped_lines("u.exe"),
       "kept, failed: Invalid response: [451] 451 Local error in processing"},
      {"fewer bytes than announced",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 99"), epsv(),
        expect("RETR u.exe", "150 Here it comes"), data(std::string(20, 'x')), reply("226 Done"),
        expect("CWD ..", "250 OK")},
       {"CWD temp", "SIZE u.exe", "EPSV", "RETR u.exe", "CWD .."},
       dropped_lines("u.exe"),
       "kept, failed: llegaron 20 de los 99 bytes anunciados"},
      {"more bytes than announced",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 99"), epsv(),
        expect("RETR u.exe", "150 Here it comes"), data(std::string(5000, 'x')), reply("226 Done"),
        expect("CWD ..", "250 OK")},
       {"CWD temp", "SIZE u.exe", "EPSV", "RETR u.exe", "CWD .."},
       dropped_lines("u.exe"),
       "kept, failed: el servidor envio mas de los 99 bytes anunciados"},
      {"way back refused after no copy",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "550 No such file"),
        expect("CWD ..", "550 Cannot go up")},
       {"CWD temp", "SIZE u.exe", "CWD .."},
       kSameLine,
       "kept, failed: Invalid response: [550] 550 Cannot go up"},
      {"way back refused replaces the download's failure",
       {expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 99"),
        expect("EPSV", "500 EPSV not understood"), expect("CWD ..", "550 Cannot go up")},
       {"CWD temp", "SIZE u.exe", "EPSV", "CWD .."},
       dropped_lines("u.exe"),
       "kept, failed: Invalid response: [550] 550 Cannot go up"},
  };
  // Not const, because the greeting is put in front of the row's script below.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::ScratchDir scratch;
    std::string own_path = scratch / "u.exe";
    test_env::write_file(own_path, "old");
    // An FTP server speaks first: connecting waits for this reply before any command is sent.
    c.script.insert(c.script.begin(), reply("220 scripted server"));
    test_ftp::ScriptedFtpServer server(c.script);
    // Declared outside the block so that it outlives the session, which is destroyed before the
    // commands and the transcript are compared.
    CheckResult result = UpdaterKept{};
    test_env::Transcript transcript;
    {
      auto session = connect(server.port(), false);
      ASSERT_TRUE(session);
      result = check_self_update(*session, own_path, "tarvion", run::UpdaterSettings{});
    }
    EXPECT_EQ(server.commands(), c.commands);
    EXPECT_EQ(transcript.all(), c.transcript);
    if (c.prefix) {
      EXPECT_TRUE(describe(result).starts_with(c.result)) << describe(result);
    } else {
      // Both rows with a refused CWD .. end in that 550, even the one whose download had already
      // failed with 500: a run that cannot return to the login folder cannot find the package
      // folder, so this failure replaces the earlier one.
      EXPECT_EQ(describe(result), c.result);
    }
    EXPECT_EQ(test_env::read_file(own_path), "old");
    // The file is created before the transfer is asked for, so even the row with EPSV refused
    // would leave an empty u.tmp if it were not removed.
    EXPECT_FALSE(platform::path_exists(scratch / "u.tmp")) << "the partial copy is left";
  }
}

TEST_F(SelfUpdateTest, OwnPathWithoutAUsableNameFailsAfterGoingBack) {
#ifdef _WIN32
  const char* root = "C:\\";
#else
  const char* root = "/";
#endif
  // The root has no last component, and the bytes FF and FE cannot occur in UTF-8, so neither path
  // yields a name that could be sent to the server.
  const std::string paths[] = {root, dir_ / "bad\xff\xfe.exe"};
  for (const std::string& own_path : paths) {
    SCOPED_TRACE(own_path);
    test_ftp::ScriptedFtpServer server(
        {reply("220 scripted server"), expect("CWD temp", "250 OK"), expect("CWD ..", "250 OK")});
    CheckResult result = UpdaterKept{};
    test_env::Transcript transcript;
    {
      auto session = connect(server.port(), false);
      ASSERT_TRUE(session);
      result = check_self_update(*session, own_path, "tarvion", run::UpdaterSettings{});
    }
    // The name is looked at after temp has been entered, so the way back is still due, but no SIZE
    // is sent.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"CWD temp", "CWD .."}));
    EXPECT_EQ(transcript.all(), "");
    EXPECT_EQ(describe(result),
              "kept, failed: No se pudo obtener el nombre del ejecutable actual");
  }
}

// Through the whole run: a started replacement ends it with status 0, the session dropped
// without QUIT, no package looked for and no application launched.
TEST_F(SelfUpdateTest, StartedReplacementEndsTheRun) {
  const std::string copy = server_copy();
  std::string own_path = in_folder("u.exe");
  test_env::write_file(own_path, "old updater");
  // The script ends with the transfer's closing reply. A CWD .. or QUIT after the replacement has
  // started would show up as an extra entry in the command list checked below.
  test_ftp::ScriptedFtpServer server(
      {reply("220 scripted server"), expect("USER anonymous", "230 Logged in"),
       expect("TYPE I", "200 Binary"), expect("CWD temp", "250 OK"),
       expect("SIZE u.exe", "213 " + std::to_string(copy.size())), epsv(),
       expect("RETR u.exe", "150 Here it comes"), test_ftp::data(copy), reply("226 Done")},
      test_ftp::ServerOptions{.probes = 1});
  run::UpdaterSettings settings;
  settings.server_host = "127.0.0.1";
  settings.server_port = server.port();

  test_env::Transcript transcript;
  // The callback supplies the path of the running updater, so the run replaces the file written
  // above and not the test executable.
  int status = driver::run_main({own_path}, settings, [&] {
    return std::expected<std::string, platform::SysError>(own_path);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER anonymous", "TYPE I", "CWD temp",
                                                         "SIZE u.exe", "EPSV", "RETR u.exe"}));
  // Compares the end alone, since a whole run prints lines of its own before the check.
  EXPECT_TRUE(transcript.all().ends_with(found_line("u.exe") + kStartedLine)) << transcript.all();
  EXPECT_EQ(transcript.err(), "");
  expect_replacement_started(own_path, copy, std::string("old updater"));
}

// A server without EPSV: the replacement fails and is reported, and the run then ends at
// the package folder's listing, which needs EPSV too.
TEST_F(SelfUpdateTest, EpsvRefusedIsReportedAndTheRunGoesOn) {
  std::string own_path = in_folder("u.exe");
  test_env::write_file(own_path, "old updater");
  // SIZE announces 5 bytes against the 11 of "old updater", which makes the replacement due. The
  // first EPSV belongs to the copy's download, the second to the folder listing after CWD .. has
  // succeeded.
  test_ftp::ScriptedFtpServer server(
      {reply("220 scripted server"), expect("USER anonymous", "230 Logged in"),
       expect("TYPE I", "200 Binary"), expect("CWD temp", "250 OK"), expect("SIZE u.exe", "213 5"),
       expect("EPSV", "500 EPSV not understood"), expect("CWD ..", "250 OK"),
       expect("EPSV", "500 EPSV not understood")},
      test_ftp::ServerOptions{.probes = 1});
  run::UpdaterSettings settings;
  settings.server_host = "127.0.0.1";
  settings.server_port = server.port();

  test_env::Transcript transcript;
  int status = driver::run_main({own_path}, settings, [&] {
    return std::expected<std::string, platform::SysError>(own_path);
  });
  // The status comes from the failed listing; the failed self-update by itself lets the run
  // continue.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER anonymous", "TYPE I", "CWD temp",
                                                         "SIZE u.exe", "EPSV", "CWD ..", "EPSV"}));
  std::string all = transcript.all();
  // Searched as one string, so the three messages must follow each other directly: the dropped
  // copy, the driver's report of the check, then the listing's failure.
  EXPECT_NE(all.find(dropped_lines("u.exe") +
                     "ERR:No se pudo comprobar auto-actualizacion: Invalid response: [500] 500 "
                     "EPSV not understood\nERR:Error al listar las carpetas del servidor FTP: "
                     "Invalid response: [500] 500 EPSV not understood\n"),
            std::string::npos)
      << all;
  // The failed listing ends in the error-mode launch (here of an application that is not
  // there), not in a bare error.
  EXPECT_EQ(all.find("Ejecutando"), std::string::npos) << all;
  EXPECT_NE(all.find("ERR:Error grave: No se encuentra el fichero ejecutable: "), std::string::npos)
      << all;
  EXPECT_EQ(test_env::read_file(own_path), "old updater");
}

// With the vendor's key built in, the copy must carry the vendor's signature: one signed by
// another key is removed at once and the installed updater stays. (Under Windows the copy
// must be a runnable program; the end-to-end test of the real binary under Wine covers it.)
TEST_F(SelfUpdateTest, WithAKeyOnlyASignedCopyReplacesTheUpdater) {
#ifdef _WIN32
  GTEST_SKIP() << "covered by tests/e2e/test_signing.py under Wine";
#endif
  VELMORA_REQUIRE_FIXTURES();
  auto fixture = test_env::signing_fixture;
  run::UpdaterSettings settings;
  // A key that is not empty is what makes the check ask for the .minisig beside the copy; with an
  // empty one no signature is fetched.
  settings.signing_key = test_env::signing_key_line("key_a.pub");
  const std::string copy = fixture("package.bin");
  const std::string name = "velmora pull.exe";

  // The accepted pass comes first and leaves its signature as the record, so the foreign signature
  // is judged with a record in place.
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "signed by another key" : "signed by the vendor");
    test_ftp::RealFtpServer server;
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("root.txt", "login folder");
    server.put_file("temp/" + name, copy);
    server.put_file("temp/" + name + ".minisig",
                    fixture(foreign ? "package_other_key.minisig" : "package.bin.minisig"));
    std::string own_path = in_folder(name);
    test_env::write_file(own_path, "old updater");
    // What the script of the run before would have moved into place.
    (void)platform::remove_file(replacement_files(own_path).new_copy);

    auto session = connect(server.port(), true);
    ASSERT_TRUE(session);
    test_env::Transcript transcript;
    CheckResult result = check_self_update(*session, own_path, "tarvion", settings);
    if (!foreign) {
      // The two ends of the transcript are checked apart: the verified signature must come right
      // after the first message, and the start of the script last.
      EXPECT_EQ(describe(result), "restarted");
      EXPECT_TRUE(transcript.all().starts_with(found_line(name) +
                                               "🔏 Firma verificada: file:package.bin hashed\n"))
          << transcript.all();
      EXPECT_TRUE(transcript.all().ends_with(kStartedLine)) << transcript.all();
      expect_replacement_started(own_path, copy, "old updater");
      // The accepted copy's signature is the record that later copies are held to.
      EXPECT_EQ(test_env::read_file(in_folder("velmora pull.minisig")),
                fixture("package.bin.minisig"));
      continue;
    }
    // Compared by its beginning, because the ID of the foreign key follows.
    EXPECT_TRUE(describe(result).starts_with(
        "kept, failed: La firma no es válida: la firma es de otra clave (ID "))
        << describe(result);
    EXPECT_EQ(transcript.all(), found_line(name) + "ERR:La firma de la copia de " + name +
                                    " no es válida; se conserva el actualizador instalado.\n");
    // Holds wherever the refusal falls: before the download no file has been created, after it the
    // copy is dropped.
    EXPECT_FALSE(platform::path_exists(replacement_files(own_path).new_copy));
    EXPECT_EQ(test_env::read_file(own_path), "old updater");
    expect_in_login_folder(*session);
  }
}

// A copy signed before the updater last accepted, or without a time after a dated one, is
// refused in one line before it is downloaded; the installed updater and its record stay.
TEST_F(SelfUpdateTest, AnEarlierSignedCopyIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "covered by tests/e2e/test_signing.py under Wine";
#endif
  VELMORA_REQUIRE_FIXTURES();
  auto fixture = test_env::signing_fixture;
  run::UpdaterSettings settings;
  settings.signing_key = test_env::signing_key_line("key_a.pub");
  const std::string name = "velmora_pull.exe";
  const std::string own_path = in_folder(name);
  const std::string record = in_folder("velmora_pull.minisig");
  const std::string recorded = fixture("install_t2.minisig");  // signed at 1800000000
  struct Case {
    const char* what;
    std::string minisig;
    std::string reason;
  } cases[] = {
      {"signed earlier", fixture("package_t1.minisig"),
       "la firma es más antigua que la instalada (1700000000 < 1800000000)"},
      {"undated", fixture("package_comment.minisig"),
       "la firma no lleva fecha (timestamp:) y la instalada sí (1800000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_ftp::RealFtpServer server;
    VELMORA_REQUIRE_REAL_SERVER(server);
    server.put_file("root.txt", "login folder");
    server.put_file("temp/" + name, fixture("package.bin"));
    server.put_file("temp/" + name + ".minisig", c.minisig);
    // Both files are written anew for each row, so that a row starts from the same updater and the
    // same recorded signature.
    test_env::write_file(own_path, "old updater");
    test_env::write_file(record, recorded);

    auto session = connect(server.port(), true);
    ASSERT_TRUE(session);
    test_env::Transcript transcript;
    CheckResult result = check_self_update(*session, own_path, "tarvion", settings);
    // A rollback is refused without a failure in the result, because the reason has already been
    // printed; the driver has nothing more to report.
    EXPECT_EQ(describe(result), "kept");
    EXPECT_EQ(transcript.all(), found_line(name) + "ERR:La copia de " + name + " no se instala: " +
                                    c.reason + "; se conserva el actualizador instalado.\n");
    // The signature is compared with the record before the new file is created, so not even an
    // empty one may appear.
    EXPECT_FALSE(platform::path_exists(replacement_files(own_path).new_copy));
    EXPECT_EQ(test_env::read_file(own_path), "old updater");
    // The record changes only once a copy has been verified, so the time that later copies are
    // held to does not move back.
    EXPECT_EQ(test_env::read_file(record), recorded);
    expect_in_login_folder(*session);
  }
}

}  // namespace selfupdate

namespace selfupdate {

// On an HTTPS source the copy is <path>/temp/<name>, its size the total of a one-byte range,
// its signature beside it; a source that cannot be asked is the check's failure, for the
// next source to make up.
TEST_F(SelfUpdateTest, OnAnHttpsSourceTheCopyComesTheSameWay) {
  auto& server = test_https::HttpsTestServer::shared();
  VELMORA_REQUIRE_HTTPS_SERVER(server);
  const std::string copy = server_copy();
  const std::string name = "velmora pull.exe";
  const std::string own_path = in_folder(name);
  test_env::TestKey key(9);
  // The tab separates the fields of the trusted comment. When the signature is accepted the time
  // is left out of the message, which shows "file:velmora pull.exe".
  const std::string signature = key.sign(copy, "timestamp:1800000000\tfile:velmora pull.exe");
  struct Case {
    const char* what;
    std::string own;
    // An empty list makes the size probe end in an HTTP error, which counts as no copy; a copy
    // without its .minisig gets past the probe and fails at the signature.
    std::vector<std::pair<std::string, std::string>> served;  // under temp/
    bool with_key = false;
    bool trusted = true;
    std::string result;
    std::string transcript_start;
  } cases[] = {
      {"same size", copy, {{name, copy}}, false, true, "kept", kSameLine},
      {"no copy", "old updater", {}, false, true, "kept", kSameLine},
      {"another size", "old updater", {{name, copy}}, false, true, "restarted",
       found_line(name) + kStartedLine},
      {"signed", "old updater", {{name, copy}, {name + ".minisig", signature}}, true, true,
       "restarted", found_line(name) + "🔏 Firma verificada: file:velmora pull.exe\n"},
      {"no signature", "old updater", {{name, copy}}, true, true,
       "kept, failed: La firma no es válida: no se pudo descargar velmora pull.exe.minisig: "
       "HTTP error 404",
       found_line(name) + "ERR:La firma de la copia de " + name + " no es válida"},
      {"a certificate nobody trusts", "old updater", {{name, copy}}, false, false,
       "kept, failed: Connection error", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.with_key) continue;  // the signed replacement under Wine: tests/e2e/test_sources.py
#endif
    // The server is shared and keeps its files, so each row gets a root of its own, selfupdate1,
    // selfupdate2 and so on. Otherwise the row without a copy or without a signature would find
    // those of an earlier row.
    std::string root = "selfupdate" + std::to_string(++n);
    for (const auto& [file, content] : c.served) server.put_file(root + "/temp/" + file, content);
    // Resets what an earlier row may have left: its updater, its new copy and, after the signed
    // row, its signature record.
    test_env::write_file(own_path, c.own);
    (void)platform::remove_file(replacement_files(own_path).new_copy);
    (void)platform::remove_file(updater_signature_record(own_path));
    run::UpdaterSettings settings;
    settings.connect_timeout_secs = 2;
    settings.inactivity_timeout_secs = 2;
    if (c.with_key) settings.signing_key = key.public_line();
    // With the first root the copy is looked for under /selfupdate1/temp/. The untrusted port
    // makes the connection itself fail, which is the check's failure and not a missing copy.
    run::Source source{run::SourceKind::Https, "localhost",
                       c.trusted ? server.port() : server.untrusted_port(), "/" + root};

    test_env::Transcript transcript;
    CheckResult result = check_self_update_https(source, own_path, "tarvion", settings);
    // "kept" is also the beginning of "kept, failed: ...", so in the plain rows it is kSameLine in
    // the transcript that shows the sizes were really compared.
    EXPECT_TRUE(describe(result).starts_with(c.result)) << describe(result);
    EXPECT_TRUE(transcript.all().starts_with(c.transcript_start)) << transcript.all();
    if (c.result == "restarted") {
      expect_replacement_started(own_path, copy, c.own);
    } else {
      // Rows that keep the updater must leave no new copy, whether they stopped at the size, the
      // signature or the connection.
      EXPECT_FALSE(platform::path_exists(replacement_files(own_path).new_copy));
      EXPECT_EQ(test_env::read_file(own_path), c.own);
    }
  }
}

}  // namespace selfupdate
