/*
 * Checks how an FTP listing becomes the folder to enter and the name of the package to fetch. The
 * choice is tried at three depths: on plain vectors of lines, in whole exchanges with a scripted
 * server, and against a real FTP server. The helpers choose_with_listing and choose_on each put an
 * application name into a fresh RunContext, open a session, run choose_package_folder and hand
 * back its outcome, its console text and the context it filled in. The scripted runs also return
 * the commands the server received, so a test can tell at which step a refused choice stopped.
 */
#include "retrieval/package_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "retrieval/server_session.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace retrieval {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using test_env::outcome_text;
using Commands = std::vector<std::string>;

// ---- Choosing the package folder ----------------------------------------------------------

std::string refusal(const std::string& name) {
  // The same text appears behind "LaunchInErrorMode: " in an outcome and behind "ERR:" in a
  // transcript, so the cases build both from here.
  return "Nombre de paquete no permitido: " + name +
         ". Debe ser un nombre de archivo simple en la carpeta de la aplicación, distinto de los "
         "archivos de la aplicación y del actualizador.";
}

// The context is returned along with the texts because choose_package_folder writes server_folder
// and package_name into it, even on some failures: the folder is set before CWD is sent.
struct ChooseResult {
  std::string outcome;
  std::string transcript;
  Commands sent;
  run::RunContext ctx;
};

// Plays one exchange: greeting, EPSV, LIST with `listing` as its data, the closing 226, then
// `after_listing`, which holds the CWD step or is empty when no further command is expected.
ChooseResult choose_with_listing(const std::string& listing, const std::string& app_name,
                                 std::vector<Step> after_listing) {
  std::vector<Step> script = {reply("220 ready"), epsv(), expect("LIST", "150 Here it comes"),
                              data(listing), reply("226 Done")};
  script.insert(script.end(), after_listing.begin(), after_listing.end());
  ScriptedFtpServer server(script);
  ChooseResult result;
  result.ctx.app_name = app_name;
  {
    // The session lives in this inner block, so it is destroyed before the server's commands are
    // read below.
    auto session = ftp::FtpSession::connect(server.address(), ftp::FtpLimits{2000ms, 1000ms});
    EXPECT_TRUE(session.has_value());
    // An ASSERT cannot be used in a function that returns a value, so the helper records the
    // failure above and leaves before the session is dereferenced.
    if (!session) return result;
    // Started after connecting, so the captured text is that of the choice alone.
    test_env::Transcript transcript;
    result.outcome =
        outcome_text(choose_package_folder(*session, result.ctx, run::UpdaterSettings{}));
    result.transcript = transcript.all();
  }
  result.sent = server.commands();
  return result;
}

TEST(PackageFolderTest, ChoosesTheFirstLineThatNamesTheApplication) {
  const std::string listing =
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 other\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 Tarvion\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion_v2\r\n";
  // "Tarvion" matches first; without "tarvion" in its own case the folder is the name alone.
  auto result = choose_with_listing(listing, "tarvion.zip", {expect("CWD tarvion", "250 Ok")});
  // The second line ends in "tarvion" once lower-cased, with a space before it, so the search
  // returns there and the third line is not looked at. The package keeps the name "tarvion.zip"
  // because the application's name has a dot.
  EXPECT_EQ(result.outcome, "Proceed");
  EXPECT_EQ(result.transcript, "");
  EXPECT_EQ(result.ctx.server_folder, "tarvion");
  EXPECT_EQ(result.ctx.package_name, "tarvion.zip");
  EXPECT_EQ(result.sent, (Commands{"EPSV", "LIST", "CWD tarvion"}));
}

TEST(PackageFolderTest, AnEntryNamedLikeTheApplicationWinsOverEarlierLinesThatHoldIt) {
  const std::string listing =
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 backup_tarvion_old\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 TARVION\r\n";
  // The first line is only remembered as a fallback, since it ends in "_old"; the loop goes on and
  // the second line wins. With no dot in "tarvion", the package takes the folder's name.
  auto result = choose_with_listing(listing, "tarvion", {expect("CWD tarvion", "250 Ok")});
  EXPECT_EQ(result.outcome, "Proceed");
  EXPECT_EQ(result.ctx.server_folder, "tarvion");
  EXPECT_EQ(result.ctx.package_name, "tarvion");
  EXPECT_EQ(result.sent, (Commands{"EPSV", "LIST", "CWD tarvion"}));
}

// Calls the search directly, without a server, to cover both of its passes: the exact entry, and
// the fallback to the first line that holds the name.
TEST(PackageFolderTest, FolderFromTheListing) {
  struct Case {
    std::vector<std::string> listing;
    const char* folder;  // nullptr: none
  };
  // In the fallback the result is a tail of the line: "backup_tarvion_old" gives "tarvion_old",
  // and a name in the owner column gives all the columns after it too. "mytarvion" does end in the
  // name, but the character before it is "y", not white space, so it goes through the fallback and
  // still yields "tarvion". "Tarvion_v2" has no occurrence in the exact case, so the name itself
  // is returned.
  const Case cases[] = {
      // An entry named exactly, in any case, as the last column or the whole line.
      {{"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 backup_tarvion_old",
        "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion"}, "tarvion"},
      {{"backup_tarvion_old", "Tarvion"}, "tarvion"},
      {{"01-01-24  12:00PM       <DIR>          tarvion_v2",
        "01-01-24  12:00PM       <DIR>          TarVion"}, "tarvion"},
      // The owner column holds the name too: the entry's own name is still the folder.
      {{"drwxr-xr-x 2 tarvion ftp 4096 Jan 01 12:00 tarvion"}, "tarvion"},
      // No exact entry: the first line that holds the name, from the name to its end.
      {{"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 backup_tarvion_old",
        "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion_v2"}, "tarvion_old"},
      {{"drwxr-xr-x 2 tarvion ftp 4096 Jan 01 12:00 aaa",
        "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion_v2"}, "tarvion ftp 4096 Jan 01 12:00 aaa"},
      {{"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 Tarvion_v2"}, "tarvion"},
      {{"lrwxrwxrwx 1 ftp ftp 9 Jan 01 12:00 tarvion -> /srv/real"}, "tarvion -> /srv/real"},
      {{"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 mytarvion"}, "tarvion"},
      {{"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 other"}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> folder = package_folder_from_listing(c.listing, "tarvion");
    // back() on an empty vector is undefined, hence the separate label for the empty listing.
    std::string where = c.listing.empty() ? "(empty)" : c.listing.back();
    if (c.folder) {
      // Comparing optionals makes an unexpected empty result a plain mismatch instead of a
      // dereference of nothing.
      EXPECT_EQ(folder, std::optional<std::string>(c.folder)) << where;
    } else {
      EXPECT_FALSE(folder.has_value()) << where;
    }
  }
}

// Follows the folder into the package name: an application name with a dot is used as it stands,
// one without takes the folder's text. That is why the same link line is refused for "tarvion" but
// proceeds for "tarvion.zip".
TEST(PackageFolderTest, FolderRunsFromTheNameToTheEndOfTheLine) {
  struct Case {
    std::string listing, app_name, folder, package, outcome;
  };
  const Case cases[] = {
      {"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion_v2\r\n", "tarvion", "tarvion_v2",
       "tarvion_v2", "Proceed"},
      {"drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion_v2\r\n", "tarvion.zip", "tarvion_v2",
       "tarvion.zip", "Proceed"},
      // The link's target comes along; as a local file name it would leave the working
      // folder, so the package name is refused.
      {"lrwxrwxrwx 1 ftp ftp 9 Jan 01 12:00 tarvion -> /srv/real\r\n", "tarvion",
       "tarvion -> /srv/real", "tarvion -> /srv/real",
       "LaunchInErrorMode: " + refusal("tarvion -> /srv/real")},
      {"lrwxrwxrwx 1 ftp ftp 9 Jan 01 12:00 tarvion -> /srv/real\r\n", "tarvion.zip",
       "tarvion -> /srv/real", "tarvion.zip", "Proceed"},
  };
  for (const Case& c : cases) {
    // The expected CWD carries the folder text whole, including the spaces and arrow of a link
    // line.
    auto result = choose_with_listing(c.listing, c.app_name, {expect("CWD " + c.folder, "250 Ok")});
    EXPECT_EQ(result.outcome, c.outcome) << c.listing;
    EXPECT_EQ(result.ctx.server_folder, c.folder) << c.listing;
    EXPECT_EQ(result.ctx.package_name, c.package) << c.listing;
  }
}

// Each case stops the choice at a different point, and `sent` shows how far it got. A missing
// folder ends after LIST, while a refused package name comes after an accepted CWD, because the
// name is checked last.
TEST(PackageFolderTest, ChoiceFailures) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<Step> after;
    std::string outcome, transcript;
    Commands sent;
  };
  // An empty listing is a successful one with no lines, so it gives the missing-folder message and
  // not the listing error. In the last case the lone CR does not split the line; it stays in the
  // folder's name, and the session rejects the command before sending it.
  std::vector<Case> cases = {
      {"no line matches",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 other\r\n",
       {},
       "LaunchInErrorMode: La carpeta tarvion no existe en el servidor FTP.",
       "ERR:La carpeta tarvion no existe en el servidor FTP.\n",
       {"EPSV", "LIST"}},
      {"empty listing",
       "",
       {},
       "LaunchInErrorMode: La carpeta tarvion no existe en el servidor FTP.",
       "ERR:La carpeta tarvion no existe en el servidor FTP.\n",
       {"EPSV", "LIST"}},
      {"CWD refused",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion\r\n",
       {expect("CWD tarvion", "550 No such file or directory.")},
       "LaunchInErrorMode: Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No "
       "such file or "
       "directory.",
       "ERR:Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No such file or "
       "directory.\n",
       {"EPSV", "LIST", "CWD tarvion"}},
      {"climbing package name",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion/../../victim.txt\r\n",
       {expect("CWD tarvion/../../victim.txt", "250 Ok")},
       "LaunchInErrorMode: " + refusal("tarvion/../../victim.txt"),
       "ERR:" + refusal("tarvion/../../victim.txt") + "\n",
       {"EPSV", "LIST", "CWD tarvion/../../victim.txt"}},
      {"package name of the application's executable",
       "-rw-r--r-- 1 ftp ftp 4096 Jan 01 12:00 tarvion.exe\r\n",
       {expect("CWD tarvion.exe", "250 Ok")},
       "LaunchInErrorMode: " + refusal("tarvion.exe"),
       "ERR:" + refusal("tarvion.exe") + "\n",
       {"EPSV", "LIST", "CWD tarvion.exe"}},
      {"line break inside the line",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion\rDELE x\r\n",
       {},
       "LaunchInErrorMode: Error al cambiar a la carpeta tarvion\rDELE x: Connection error: "
       "command argument "
       "contains a line break",
       // the console shows the name's CR as a stand-in; the launch filters the message too
       "ERR:Error al cambiar a la carpeta tarvion\uFFFDDELE x: Connection error: command "
       "argument contains a line break\n",
       {"EPSV", "LIST"}},  // no CWD at all
  };
  for (Case& c : cases) {
    auto result = choose_with_listing(c.listing, "tarvion", c.after);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.transcript, c.transcript) << c.name;
    EXPECT_EQ(result.sent, c.sent) << c.name;
  }
}

// A failure in any part of the listing exchange must give the listing's own message, followed by
// the session's error text.
TEST(PackageFolderTest, FailedListingAbortsWithItsOwnLine) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string why;
  };
  // A data port that nothing answers, as behind a firewall that blocks FTP data ports.
  uint16_t blocked = test_env::closed_port();
  // A real attempt on the closed port supplies the system's error text, so the expected message
  // need not be written out for each platform.
  auto refused = platform::connect_tcp(platform::ipv4_address(127, 0, 0, 1, blocked), 2s);
  ASSERT_FALSE(refused.has_value());
  // Port 65536 is one more than a 16-bit port can hold, so that 229 counts as an invalid response.
  // In the last case a line of data has already arrived, yet the 426 still fails the whole
  // listing.
  std::vector<Case> cases = {
      {"EPSV refused",
       {expect("EPSV", "500 Unknown command")},
       "Invalid response: [500] 500 Unknown command"},
      {"EPSV port out of range",
       {expect("EPSV", "229 Extended Passive (|||65536|)")},
       "Invalid response: [229] 229 Extended Passive (|||65536|)"},
      {"data connection cannot be made",
       {expect("EPSV", "229 Extended Passive (|||" + std::to_string(blocked) + "|)"),
        expect("LIST", "")},
       "Connection error: " + refused.error().text()},
      {"LIST refused",
       {epsv(), expect("LIST", "550 Not allowed")},
       "Invalid response: [550] 550 Not allowed"},
      {"closing reply refused",
       {epsv(), expect("LIST", "150 Go"), data("x\r\n"), reply("426 Aborted")},
       "Invalid response: [426] 426 Aborted"},
  };
  for (Case& c : cases) {
    // The greeting is common to all the cases, so it is put in front here.
    c.script.insert(c.script.begin(), reply("220 ready"));
    ScriptedFtpServer server(c.script);
    auto session = ftp::FtpSession::connect(server.address(), ftp::FtpLimits{2000ms, 1000ms});
    ASSERT_TRUE(session.has_value());
    run::RunContext ctx;
    ctx.app_name = "tarvion";
    test_env::Transcript transcript;
    std::string text = "Error al listar las carpetas del servidor FTP: " + c.why;
    EXPECT_EQ(outcome_text(choose_package_folder(*session, ctx, run::UpdaterSettings{})),
              "LaunchInErrorMode: " + text)
        << c.name;
    EXPECT_EQ(transcript.all(), "ERR:" + text + "\n") << c.name;
  }
}

// ---- Against a real server --------------------------------------------------------------

struct RealChoice {
  std::string outcome, transcript;
  run::RunContext ctx;
};

// The real-server counterpart of choose_with_listing; it opens the session with open_ftp_session,
// which prints a line of its own.
RealChoice choose_on(RealFtpServer& server, const std::string& app_name) {
  RealChoice result;
  // Captures the text printed while connecting. Being optional, it can be ended before the second
  // transcript starts, which keeps that text out of result.transcript.
  std::optional<test_env::Transcript> quiet(std::in_place);
  auto session = open_ftp_session(test_env::local_server_settings(server.port()));
  quiet.reset();
  EXPECT_TRUE(session.has_value()) << outcome_text(session);
  if (!session) return result;
  result.ctx.app_name = app_name;
  test_env::Transcript transcript;
  result.outcome =
      outcome_text(choose_package_folder(*session, result.ctx, run::UpdaterSettings{}));
  result.transcript = transcript.all();
  return result;
}

TEST(PackageFolderTest, RealServerOpensAndEntersTheFolder) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("aaa");
  server.make_folder("tarvion_v2");
  server.make_folder("zzz");
  {
    // The connection's own message is checked here because choose_on discards it.
    test_env::Transcript transcript;
    auto opened = open_ftp_session(test_env::local_server_settings(server.port()));
    EXPECT_EQ(outcome_text(opened), "Proceed");
    EXPECT_EQ(transcript.all(),
              "Conexin TCP exitosa al servidor: 127.0.0.1:" + std::to_string(server.port()) + "\n");
  }
  auto chosen = choose_on(server, "tarvion");
  EXPECT_EQ(chosen.outcome, "Proceed");
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion_v2");
  EXPECT_EQ(chosen.ctx.package_name, "tarvion_v2");
}

TEST(PackageFolderTest, RealServerCaseOnlyMatchKeepsTheBareName) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("Tarvion");
  server.make_folder("tarvion_v2");
  // The order in which the server lists the two folders does not matter: "tarvion_v2" could only
  // be the fallback, and the "Tarvion" line counts as an exact entry.
  auto chosen = choose_on(server, "tarvion.zip");
  // The server's folder is "Tarvion": "tarvion" does not exist on a case-sensitive server.
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion");
  EXPECT_EQ(chosen.outcome,
            "LaunchInErrorMode: Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 "
            "No such "
            "file or directory.");
  EXPECT_EQ(chosen.transcript,
            "ERR:Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No such file "
            "or directory.\n");
}

TEST(PackageFolderTest, RealServerOwnerColumnCanMatchFirst) {
  RealServerOptions options;
  // The owner shows up in every line of the listing, so even the line for "aaa" holds the
  // application's name.
  options.owner = "tarvion";
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("aaa");
  server.make_folder("tarvion_v2");
  auto chosen = choose_on(server, "tarvion");
  // Without an entry named tarvion, the first line, "aaa", holds the name in its owner
  // column.
  EXPECT_TRUE(chosen.ctx.server_folder.starts_with("tarvion ")) << chosen.ctx.server_folder;
  // Only the two ends of the folder text are compared, since the columns between them, such as the
  // date, vary from run to run.
  EXPECT_TRUE(chosen.ctx.server_folder.ends_with(" aaa")) << chosen.ctx.server_folder;
  EXPECT_TRUE(chosen.outcome.starts_with("LaunchInErrorMode: Error al cambiar a la carpeta " +
                                         chosen.ctx.server_folder + ": Invalid response: [550]"))
      << chosen.outcome;
}

TEST(PackageFolderTest, RealServerEntryNamedLikeTheApplicationBeatsTheOwnerColumn) {
  RealServerOptions options;
  options.owner = "tarvion";
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("aaa");
  server.make_folder("backup_tarvion_old");
  server.make_folder("tarvion");
  // All three lines hold the name through their owner, but only the last one ends in it as a
  // separate column, and that line decides.
  auto chosen = choose_on(server, "tarvion");
  EXPECT_EQ(chosen.outcome, "Proceed");
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion");
  EXPECT_EQ(chosen.ctx.package_name, "tarvion");
}

TEST(PackageFolderTest, RealServerSymlinkLineKeepsItsTarget) {
  RealServerOptions options;
  options.links = {{"tarvion", "real"}};
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("real");
  auto chosen = choose_on(server, "tarvion");
  // The line ends in "real", so it is no exact entry and the fallback keeps everything from the
  // name on. The server knows no folder called "tarvion -> real", so the run stops at CWD, before
  // the package name is checked.
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion -> real");
  EXPECT_EQ(chosen.outcome,
            "LaunchInErrorMode: Error al cambiar a la carpeta tarvion -> real: Invalid response: "
            "[550] 550 No "
            "such file or directory.");
}

}  // namespace

}  // namespace retrieval
