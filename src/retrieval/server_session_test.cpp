#include "retrieval/server_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/error.h"
#include "tests/support/launch_env.h"
#include "tests/support/real_ftp_server.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using Commands = std::vector<std::string>;

UpdaterSettings settings_for(uint16_t port) {
  UpdaterSettings s;
  s.server_host = "127.0.0.1";
  s.server_port = port;
  s.connect_timeout_secs = 2;
  s.inactivity_timeout_secs = 1;
  s.ftp_password = "marzipans";
  return s;
}

using test_env::closed_port;
using test_env::outcome_text;

// ---- Opening the session ----------------------------------------------------------------

TEST(FtpSessionStepTest, ResolverFailuresAbortWithTheirOwnLines) {
  UpdaterSettings settings = settings_for(2121);
  settings.server_host = "updates.example";
  std::string asked;
  {
    test_env::Transcript transcript;
    std::optional<FtpSession> session;
    auto failing = [&](const std::string& endpoint)
        -> std::expected<std::vector<platform::SocketAddress>, platform::SysError> {
      asked = endpoint;
      return std::unexpected(platform::SysError{-2, "Name or service not known"});
    };
    StepOutcome outcome = open_ftp_session(settings, failing, session);
    EXPECT_EQ(asked, "updates.example:2121");
    EXPECT_EQ(outcome_text(outcome),
              "Abort: Error al resolver la direccin del servidor: Name or service not known (os "
              "error -2)");
    EXPECT_EQ(transcript.all(),
              "ERR:Error al resolver la direccin del servidor: Name or service not known (os error "
              "-2)\n");
    EXPECT_FALSE(session.has_value());
  }
  {
    test_env::Transcript transcript;
    std::optional<FtpSession> session;
    auto empty = [](const std::string&)
        -> std::expected<std::vector<platform::SocketAddress>, platform::SysError> {
      return std::vector<platform::SocketAddress>{};
    };
    StepOutcome outcome = open_ftp_session(settings, empty, session);
    EXPECT_EQ(outcome_text(outcome), "Abort: No se pudo resolver la direccin del servidor");
    EXPECT_EQ(transcript.all(), "ERR:No se pudo resolver la direccin del servidor\n");
  }
}

TEST(FtpSessionStepTest, FailedProbeNamesTheServer) {
  uint16_t port = closed_port();
  auto refused = platform::connect_tcp(platform::ipv4_address(127, 0, 0, 1, port), 2s);
  ASSERT_FALSE(refused.has_value());
  std::string why = refused.error().text();

  test_env::Transcript transcript;
  std::optional<FtpSession> session;
  StepOutcome outcome = open_ftp_session(settings_for(port), session);
  EXPECT_EQ(outcome_text(outcome), "Abort: Error al conectar al servidor: " + why);
  EXPECT_EQ(transcript.all(), "ERR:Error al conectar al servidor 127.0.0.1:" +
                                  std::to_string(port) + ": " + why + "\n");
}

TEST(FtpSessionStepTest, OnlyTheFirstAddressIsTried) {
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
  ASSERT_TRUE(listener.has_value());
  std::vector<platform::SocketAddress> addresses = {
      platform::ipv4_address(127, 0, 0, 1, closed_port()), *listener->local_address()};
  auto resolver = [&](const std::string&)
      -> std::expected<std::vector<platform::SocketAddress>, platform::SysError> {
    return addresses;
  };
  test_env::Transcript transcript;
  std::optional<FtpSession> session;
  StepOutcome outcome = open_ftp_session(settings_for(2121), resolver, session);
  EXPECT_TRUE(outcome_text(outcome).starts_with("Abort: Error al conectar al servidor: "));
  EXPECT_FALSE(listener->accept(200ms).has_value()) << "the second address was tried";
}

TEST(FtpSessionStepTest, ProbeGivesUpAtTheConnectLimit) {
  // A listener whose queue is full leaves further connects unanswered.
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0), 0);
  ASSERT_TRUE(listener.has_value());
  platform::SocketAddress where = *listener->local_address();
  std::vector<platform::TcpStream> queued;
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    auto conn = platform::connect_tcp(where, 300ms);
    if (conn) {
      queued.push_back(std::move(*conn));
    } else {
      full = true;
    }
  }
  if (!full) GTEST_SKIP() << "this system queues every connection";

  UpdaterSettings settings = settings_for(where.port);
  settings.connect_timeout_secs = 1;
  test_env::Transcript transcript;
  std::optional<FtpSession> session;
  StepOutcome outcome = open_ftp_session(settings, session);
  std::string why = platform::timeout_error().text();
  EXPECT_EQ(outcome_text(outcome), "Abort: Error al conectar al servidor: " + why);
  EXPECT_EQ(transcript.all(), "ERR:Error al conectar al servidor 127.0.0.1:" +
                                  std::to_string(where.port) + ": " + why + "\n");
}

TEST(FtpSessionStepTest, FailuresAfterTheProbe) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string outcome;
    std::string err_line;  // after the probe's line; empty for none
    Commands sent;
  };
  const std::string timed_out = "Connection error: " + platform::timeout_error().text();
  std::vector<Case> cases = {
      {"closed instead of greeting",
       {close_control()},
       "Abort: Error al conectar al servidor FTP: Response contains an invalid syntax",
       "Error al conectar al servidor FTP: Response contains an invalid syntax\n",
       {}},
      {"no greeting",
       {},
       "Abort: Error al conectar al servidor FTP: " + timed_out,
       "Error al conectar al servidor FTP: " + timed_out + "\n",
       {}},
      {"refused greeting",
       {reply("421 Service not available")},
       "Abort: Error al conectar al servidor FTP: Invalid response: [421] 421 Service not "
       "available",
       "Error al conectar al servidor FTP: Invalid response: [421] 421 Service not available\n",
       {}},
      {"USER answered 332",
       {reply("220 ready"), expect("USER anonymous", "332 Need account")},
       "Abort: Error al iniciar sesin en el servidor FTP: Invalid response: [332] 332 Need account",
       "Error al iniciar sesin en el servidor FTP: Invalid response: [332] 332 Need account\n",
       {"USER anonymous"}},
      {"USER answered 530",
       {reply("220 ready"), expect("USER anonymous", "530 Login incorrect.")},
       "Abort: Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 Login "
       "incorrect.",
       "Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 Login incorrect.\n",
       {"USER anonymous"}},
      {"PASS refused",
       {reply("220 ready"), expect("USER anonymous", "331 Password"),
        expect("PASS marzipans", "530 Login incorrect.")},
       "Abort: Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 Login "
       "incorrect.",
       "Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 Login incorrect.\n",
       {"USER anonymous", "PASS marzipans"}},
      {"TYPE I refused",
       {reply("220 ready"), expect("USER anonymous", "230 Welcome"),
        expect("TYPE I", "504 Not implemented")},
       "Abort: Error al establecer el modo binario en el servidor FTP: Invalid response: [504] 504 "
       "Not implemented",
       "Error al establecer el modo binario en el servidor FTP: Invalid response: [504] 504 Not "
       "implemented\n",
       {"USER anonymous", "TYPE I"}},
      {"all well, USER answered 230",
       {reply("220 ready"), expect("USER anonymous", "230 Welcome"), expect("TYPE I", "200 Ok")},
       "Proceed",
       "",
       {"USER anonymous", "TYPE I"}},
  };
  for (Case& c : cases) {
    ScriptedFtpServer server(c.script, ServerOptions{.probes = 1});
    std::optional<FtpSession> session;
    test_env::Transcript transcript;
    StepOutcome outcome = open_ftp_session(settings_for(server.port()), session);
    EXPECT_EQ(outcome_text(outcome), c.outcome) << c.name;
    std::string expected =
        "Conexin TCP exitosa al servidor: 127.0.0.1:" + std::to_string(server.port()) + "\n";
    if (!c.err_line.empty()) expected += "ERR:" + c.err_line;
    EXPECT_EQ(transcript.all(), expected) << c.name;
    EXPECT_EQ(session.has_value(), c.outcome == "Proceed") << c.name;
    session.reset();
    EXPECT_EQ(server.commands(), c.sent) << c.name;  // never a QUIT
  }
}

// ---- Choosing the package folder ----------------------------------------------------------

std::string refusal(const std::string& name) {
  return "Nombre de paquete no permitido: " + name +
         ". Debe ser un nombre de archivo simple en la carpeta de la aplicación, distinto de los "
         "archivos de la aplicación y del actualizador.";
}

struct ChooseResult {
  std::string outcome;
  std::string transcript;
  Commands sent;
  RunContext ctx;
};

ChooseResult choose_with_listing(const std::string& listing, const std::string& app_name,
                                 std::vector<Step> after_listing) {
  std::vector<Step> script = {reply("220 ready"), epsv(), expect("LIST", "150 Here it comes"),
                              data(listing), reply("226 Done")};
  script.insert(script.end(), after_listing.begin(), after_listing.end());
  ScriptedFtpServer server(script);
  ChooseResult result;
  result.ctx.app_name = app_name;
  result.ctx.base_name = app_name.substr(0, app_name.find('.'));
  result.ctx.exe_name = result.ctx.base_name + ".exe";
  {
    auto session = FtpSession::connect(server.address(), FtpLimits{2000ms, 1000ms});
    EXPECT_TRUE(session.has_value());
    if (!session) return result;
    test_env::Transcript transcript;
    result.outcome = outcome_text(choose_package_folder(*session, result.ctx, UpdaterSettings{}));
    result.transcript = transcript.all();
  }
  result.sent = server.commands();
  return result;
}

TEST(FtpSessionStepTest, ChoosesTheFirstLineThatNamesTheApplication) {
  const std::string listing =
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 other\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 Tarvion\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion_v2\r\n";
  // "Tarvion" matches first; without "tarvion" in its own case the folder is the name alone.
  auto result = choose_with_listing(listing, "tarvion.zip", {expect("CWD tarvion", "250 Ok")});
  EXPECT_EQ(result.outcome, "Proceed");
  EXPECT_EQ(result.transcript, "");
  EXPECT_EQ(result.ctx.server_folder, "tarvion");
  EXPECT_EQ(result.ctx.package_name, "tarvion.zip");
  EXPECT_EQ(result.sent, (Commands{"EPSV", "LIST", "CWD tarvion"}));
}

TEST(FtpSessionStepTest, AnEntryNamedLikeTheApplicationWinsOverEarlierLinesThatHoldIt) {
  const std::string listing =
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 backup_tarvion_old\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 TARVION\r\n";
  auto result = choose_with_listing(listing, "tarvion", {expect("CWD tarvion", "250 Ok")});
  EXPECT_EQ(result.outcome, "Proceed");
  EXPECT_EQ(result.ctx.server_folder, "tarvion");
  EXPECT_EQ(result.ctx.package_name, "tarvion");
  EXPECT_EQ(result.sent, (Commands{"EPSV", "LIST", "CWD tarvion"}));
}

TEST(FtpSessionStepTest, FolderFromTheListing) {
  struct Case {
    std::vector<std::string> listing;
    const char* folder;  // nullptr: none
  };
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
    std::string where = c.listing.empty() ? "(empty)" : c.listing.back();
    if (c.folder) {
      EXPECT_EQ(folder, std::optional<std::string>(c.folder)) << where;
    } else {
      EXPECT_FALSE(folder.has_value()) << where;
    }
  }
}

TEST(FtpSessionStepTest, FolderRunsFromTheNameToTheEndOfTheLine) {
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
       "tarvion -> /srv/real", "tarvion -> /srv/real", "Abort: " + refusal("tarvion -> /srv/real")},
      {"lrwxrwxrwx 1 ftp ftp 9 Jan 01 12:00 tarvion -> /srv/real\r\n", "tarvion.zip",
       "tarvion -> /srv/real", "tarvion.zip", "Proceed"},
  };
  for (const Case& c : cases) {
    auto result = choose_with_listing(c.listing, c.app_name, {expect("CWD " + c.folder, "250 Ok")});
    EXPECT_EQ(result.outcome, c.outcome) << c.listing;
    EXPECT_EQ(result.ctx.server_folder, c.folder) << c.listing;
    EXPECT_EQ(result.ctx.package_name, c.package) << c.listing;
  }
}

TEST(FtpSessionStepTest, ChoiceFailures) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<Step> after;
    std::string outcome, transcript;
    Commands sent;
  };
  std::vector<Case> cases = {
      {"no line matches",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 other\r\n",
       {},
       "Abort: La carpeta tarvion no existe en el servidor FTP.",
       "ERR:La carpeta tarvion no existe en el servidor FTP.\n",
       {"EPSV", "LIST"}},
      {"empty listing",
       "",
       {},
       "Abort: La carpeta tarvion no existe en el servidor FTP.",
       "ERR:La carpeta tarvion no existe en el servidor FTP.\n",
       {"EPSV", "LIST"}},
      {"CWD refused",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion\r\n",
       {expect("CWD tarvion", "550 No such file or directory.")},
       "Abort: Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No such file or "
       "directory.",
       "ERR:Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No such file or "
       "directory.\n",
       {"EPSV", "LIST", "CWD tarvion"}},
      {"climbing package name",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion/../../victim.txt\r\n",
       {expect("CWD tarvion/../../victim.txt", "250 Ok")},
       "Abort: " + refusal("tarvion/../../victim.txt"),
       "ERR:" + refusal("tarvion/../../victim.txt") + "\n",
       {"EPSV", "LIST", "CWD tarvion/../../victim.txt"}},
      {"package name of the application's executable",
       "-rw-r--r-- 1 ftp ftp 4096 Jan 01 12:00 tarvion.exe\r\n",
       {expect("CWD tarvion.exe", "250 Ok")},
       "Abort: " + refusal("tarvion.exe"),
       "ERR:" + refusal("tarvion.exe") + "\n",
       {"EPSV", "LIST", "CWD tarvion.exe"}},
      {"line break inside the line",
       "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 tarvion\rDELE x\r\n",
       {},
       "Abort: Error al cambiar a la carpeta tarvion\rDELE x: Connection error: command argument "
       "contains a line break",
       "ERR:Error al cambiar a la carpeta tarvion\rDELE x: Connection error: command argument "
       "contains a line break\n",
       {"EPSV", "LIST"}},  // no CWD at all
  };
  for (Case& c : cases) {
    auto result = choose_with_listing(c.listing, "tarvion", c.after);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.transcript, c.transcript) << c.name;
    EXPECT_EQ(result.sent, c.sent) << c.name;
  }
}

TEST(FtpSessionStepTest, FailedListingAbortsWithItsOwnLine) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string why;
  };
  // A data port that nothing answers, as behind a firewall that blocks FTP data ports.
  uint16_t blocked = closed_port();
  auto refused = platform::connect_tcp(platform::ipv4_address(127, 0, 0, 1, blocked), 2s);
  ASSERT_FALSE(refused.has_value());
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
    c.script.insert(c.script.begin(), reply("220 ready"));
    ScriptedFtpServer server(c.script);
    auto session = FtpSession::connect(server.address(), FtpLimits{2000ms, 1000ms});
    ASSERT_TRUE(session.has_value());
    RunContext ctx;
    ctx.app_name = ctx.base_name = "tarvion";
    test_env::Transcript transcript;
    std::string text = "Error al listar las carpetas del servidor FTP: " + c.why;
    EXPECT_EQ(outcome_text(choose_package_folder(*session, ctx, UpdaterSettings{})),
              "Abort: " + text)
        << c.name;
    EXPECT_EQ(transcript.all(), "ERR:" + text + "\n") << c.name;
  }
}

// ---- Against a real server --------------------------------------------------------------

struct RealChoice {
  std::string outcome, transcript;
  RunContext ctx;
};

RealChoice choose_on(RealFtpServer& server, const std::string& app_name) {
  RealChoice result;
  std::optional<FtpSession> session;
  std::optional<test_env::Transcript> quiet(std::in_place);
  StepOutcome opened = open_ftp_session(settings_for(server.port()), session);
  quiet.reset();
  EXPECT_TRUE(std::holds_alternative<Proceed>(opened)) << outcome_text(opened);
  if (!session) return result;
  result.ctx.app_name = app_name;
  result.ctx.base_name = app_name.substr(0, app_name.find('.'));
  test_env::Transcript transcript;
  result.outcome = outcome_text(choose_package_folder(*session, result.ctx, UpdaterSettings{}));
  result.transcript = transcript.all();
  return result;
}

TEST(FtpSessionStepTest, RealServerOpensAndEntersTheFolder) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("aaa");
  server.make_folder("tarvion_v2");
  server.make_folder("zzz");
  {
    test_env::Transcript transcript;
    std::optional<FtpSession> session;
    StepOutcome opened = open_ftp_session(settings_for(server.port()), session);
    EXPECT_EQ(outcome_text(opened), "Proceed");
    EXPECT_EQ(transcript.all(),
              "Conexin TCP exitosa al servidor: 127.0.0.1:" + std::to_string(server.port()) + "\n");
  }
  auto chosen = choose_on(server, "tarvion");
  EXPECT_EQ(chosen.outcome, "Proceed");
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion_v2");
  EXPECT_EQ(chosen.ctx.package_name, "tarvion_v2");
}

TEST(FtpSessionStepTest, RealServerCaseOnlyMatchKeepsTheBareName) {
  RealFtpServer server;
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("Tarvion");
  server.make_folder("tarvion_v2");
  auto chosen = choose_on(server, "tarvion.zip");
  // The server's folder is "Tarvion": "tarvion" does not exist on a case-sensitive server.
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion");
  EXPECT_EQ(chosen.outcome,
            "Abort: Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No such "
            "file or directory.");
  EXPECT_EQ(chosen.transcript,
            "ERR:Error al cambiar a la carpeta tarvion: Invalid response: [550] 550 No such file "
            "or directory.\n");
}

TEST(FtpSessionStepTest, RealServerOwnerColumnCanMatchFirst) {
  RealServerOptions options;
  options.owner = "tarvion";
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("aaa");
  server.make_folder("tarvion_v2");
  auto chosen = choose_on(server, "tarvion");
  // Without an entry named tarvion, the first line, "aaa", holds the name in its owner
  // column.
  EXPECT_TRUE(chosen.ctx.server_folder.starts_with("tarvion ")) << chosen.ctx.server_folder;
  EXPECT_TRUE(chosen.ctx.server_folder.ends_with(" aaa")) << chosen.ctx.server_folder;
  EXPECT_TRUE(chosen.outcome.starts_with("Abort: Error al cambiar a la carpeta " +
                                         chosen.ctx.server_folder + ": Invalid response: [550]"))
      << chosen.outcome;
}

TEST(FtpSessionStepTest, RealServerEntryNamedLikeTheApplicationBeatsTheOwnerColumn) {
  RealServerOptions options;
  options.owner = "tarvion";
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("aaa");
  server.make_folder("backup_tarvion_old");
  server.make_folder("tarvion");
  auto chosen = choose_on(server, "tarvion");
  EXPECT_EQ(chosen.outcome, "Proceed");
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion");
  EXPECT_EQ(chosen.ctx.package_name, "tarvion");
}

TEST(FtpSessionStepTest, RealServerSymlinkLineKeepsItsTarget) {
  RealServerOptions options;
  options.links = {{"tarvion", "real"}};
  RealFtpServer server(options);
  VELMORA_REQUIRE_REAL_SERVER(server);
  server.make_folder("real");
  auto chosen = choose_on(server, "tarvion");
  EXPECT_EQ(chosen.ctx.server_folder, "tarvion -> real");
  EXPECT_EQ(chosen.outcome,
            "Abort: Error al cambiar a la carpeta tarvion -> real: Invalid response: [550] 550 No "
            "such file or directory.");
}

// ---- Through the run --------------------------------------------------------------------

TEST(FtpSessionStepTest, RunLaunchesInErrorModeWhenBinaryTypeOrListingFails) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string text;  // the failure text handed to the application
  };
  const std::vector<Step> logged_in = {reply("220 ready"), expect("USER anonymous", "230 Welcome")};
  // Past TYPE I, the self-update finds no folder of its own and the listing comes next.
  const std::vector<Step> to_listing = {reply("220 ready"), expect("USER anonymous", "230 Welcome"),
                                        expect("TYPE I", "200 Ok"),
                                        expect("CWD temp", "550 No such file or directory.")};
  std::vector<Case> cases = {
      {"TYPE I refused", logged_in,
       "Error al establecer el modo binario en el servidor FTP: Invalid response: [504] 504 Not "
       "implemented"},
      {"EPSV refused", to_listing,
       "Error al listar las carpetas del servidor FTP: Invalid response: [502] 502 Not "
       "implemented"},
      {"LIST refused", to_listing,
       "Error al listar las carpetas del servidor FTP: Invalid response: [550] 550 Not allowed"},
  };
  cases[0].script.push_back(expect("TYPE I", "504 Not implemented"));
  cases[1].script.push_back(expect("EPSV", "502 Not implemented"));
  cases[2].script.push_back(epsv());
  cases[2].script.push_back(expect("LIST", "550 Not allowed"));
  for (Case& c : cases) {
    test_env::ScratchDir app(/*enter=*/true);
    test_env::LaunchEnv launch_env;
    test_env::install_fake_app(app / "tarvion.exe");
    ScriptedFtpServer server(c.script, ServerOptions{.probes = 1});
    test_env::RecordingSleeper sleeper;
    UpdaterSettings settings = settings_for(server.port());
    std::string own = app / "velmora_pull.exe";
    test_env::Transcript transcript;
    int status = run_main({own, "tarvion"}, settings,
                          [&] { return std::expected<std::string, platform::SysError>(own); });
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_NE(transcript.err().find(c.text + "\n"), std::string::npos)
        << c.name << "\n" << transcript.all();
    EXPECT_EQ(("\n" + transcript.err()).find("\nError: "), std::string::npos) << "no fatal end";
    EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + c.text + "]\nend\n") << c.name;
  }
}

}  // namespace
