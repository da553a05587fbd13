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

namespace retrieval {

namespace {

using namespace std::chrono_literals;
using namespace test_ftp;
using Commands = std::vector<std::string>;

using test_env::closed_port;
using test_env::outcome_text;

// ---- Opening the session ----------------------------------------------------------------

TEST(ServerSessionTest, ResolverFailuresAbortWithTheirOwnLines) {
  run::UpdaterSettings settings = test_env::local_server_settings(2121);
  settings.server_host = "updates.example";
  std::string asked;
  {
    test_env::Transcript transcript;
    auto failing = [&](const std::string& endpoint)
        -> std::expected<std::vector<platform::SocketAddress>, platform::SysError> {
      asked = endpoint;
      return std::unexpected(platform::SysError{-2, "Name or service not known"});
    };
    auto outcome = open_ftp_session(settings, failing);
    EXPECT_EQ(asked, "updates.example:2121");
    EXPECT_EQ(outcome_text(outcome),
              "LaunchInErrorMode: Error al resolver la direccin del servidor: Name or service not "
              "known (os "
              "error -2)");
    EXPECT_EQ(transcript.all(),
              "ERR:Error al resolver la direccin del servidor: Name or service not known (os error "
              "-2)\n");
    EXPECT_FALSE(outcome.has_value());
  }
  {
    test_env::Transcript transcript;
    auto empty = [](const std::string&)
        -> std::expected<std::vector<platform::SocketAddress>, platform::SysError> {
      return std::vector<platform::SocketAddress>{};
    };
    auto outcome = open_ftp_session(settings, empty);
    EXPECT_EQ(outcome_text(outcome),
              "LaunchInErrorMode: No se pudo resolver la direccin del servidor");
    EXPECT_EQ(transcript.all(), "ERR:No se pudo resolver la direccin del servidor\n");
  }
}

TEST(ServerSessionTest, FailedProbeNamesTheServer) {
  uint16_t port = closed_port();
  auto refused = platform::connect_tcp(platform::ipv4_address(127, 0, 0, 1, port), 2s);
  ASSERT_FALSE(refused.has_value());
  std::string why = refused.error().text();

  test_env::Transcript transcript;
  auto outcome = open_ftp_session(test_env::local_server_settings(port));
  EXPECT_EQ(outcome_text(outcome), "LaunchInErrorMode: Error al conectar al servidor: " + why);
  EXPECT_EQ(transcript.all(), "ERR:Error al conectar al servidor 127.0.0.1:" +
                                  std::to_string(port) + ": " + why + "\n");
}

TEST(ServerSessionTest, OnlyTheFirstAddressIsTried) {
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
  ASSERT_TRUE(listener.has_value());
  std::vector<platform::SocketAddress> addresses = {
      platform::ipv4_address(127, 0, 0, 1, closed_port()), *listener->local_address()};
  auto resolver = [&](const std::string&)
      -> std::expected<std::vector<platform::SocketAddress>, platform::SysError> {
    return addresses;
  };
  test_env::Transcript transcript;
  auto outcome = open_ftp_session(test_env::local_server_settings(2121), resolver);
  EXPECT_TRUE(
      outcome_text(outcome).starts_with("LaunchInErrorMode: Error al conectar al servidor: "));
  EXPECT_FALSE(listener->accept(200ms).has_value()) << "the second address was tried";
}

TEST(ServerSessionTest, ProbeGivesUpAtTheConnectLimit) {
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

  run::UpdaterSettings settings = test_env::local_server_settings(where.port);
  settings.connect_timeout_secs = 1;
  test_env::Transcript transcript;
  auto outcome = open_ftp_session(settings);
  std::string why = platform::timeout_error().text();
  EXPECT_EQ(outcome_text(outcome), "LaunchInErrorMode: Error al conectar al servidor: " + why);
  EXPECT_EQ(transcript.all(), "ERR:Error al conectar al servidor 127.0.0.1:" +
                                  std::to_string(where.port) + ": " + why + "\n");
}

TEST(ServerSessionTest, FailuresAfterTheProbe) {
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
       "LaunchInErrorMode: Error al conectar al servidor FTP: Response contains an invalid syntax",
       "Error al conectar al servidor FTP: Response contains an invalid syntax\n",
       {}},
      {"no greeting",
       {},
       "LaunchInErrorMode: Error al conectar al servidor FTP: " + timed_out,
       "Error al conectar al servidor FTP: " + timed_out + "\n",
       {}},
      {"refused greeting",
       {reply("421 Service not available")},
       "LaunchInErrorMode: Error al conectar al servidor FTP: Invalid response: [421] 421 Service "
       "not "
       "available",
       "Error al conectar al servidor FTP: Invalid response: [421] 421 Service not available\n",
       {}},
      {"USER answered 332",
       {reply("220 ready"), expect("USER anonymous", "332 Need account")},
       "LaunchInErrorMode: Error al iniciar sesin en el servidor FTP: Invalid response: [332] 332 "
       "Need account",
       "Error al iniciar sesin en el servidor FTP: Invalid response: [332] 332 Need account\n",
       {"USER anonymous"}},
      {"USER answered 530",
       {reply("220 ready"), expect("USER anonymous", "530 Login incorrect.")},
       "LaunchInErrorMode: Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 "
       "Login "
       "incorrect.",
       "Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 Login incorrect.\n",
       {"USER anonymous"}},
      {"PASS refused",
       {reply("220 ready"), expect("USER anonymous", "331 Password"),
        expect("PASS marzipans", "530 Login incorrect.")},
       "LaunchInErrorMode: Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 "
       "Login "
       "incorrect.",
       "Error al iniciar sesin en el servidor FTP: Invalid response: [530] 530 Login incorrect.\n",
       {"USER anonymous", "PASS marzipans"}},
      {"TYPE I refused",
       {reply("220 ready"), expect("USER anonymous", "230 Welcome"),
        expect("TYPE I", "504 Not implemented")},
       "LaunchInErrorMode: Error al establecer el modo binario en el servidor FTP: Invalid "
       "response: [504] 504 "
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
    test_env::Transcript transcript;
    auto outcome = open_ftp_session(test_env::local_server_settings(server.port()));
    EXPECT_EQ(outcome_text(outcome), c.outcome) << c.name;
    std::string expected =
        "Conexin TCP exitosa al servidor: 127.0.0.1:" + std::to_string(server.port()) + "\n";
    if (!c.err_line.empty()) expected += "ERR:" + c.err_line;
    EXPECT_EQ(transcript.all(), expected) << c.name;
    EXPECT_EQ(outcome.has_value(), c.outcome == "Proceed") << c.name;
    if (outcome) {
      ftp::FtpSession dropped = std::move(*outcome);  // the connection closes here
    }
    EXPECT_EQ(server.commands(), c.sent) << c.name;  // never a QUIT
  }
}

// ---- Through the run --------------------------------------------------------------------

TEST(ServerSessionTest, RunLaunchesInErrorModeWhenBinaryTypeOrListingFails) {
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
    run::UpdaterSettings settings = test_env::local_server_settings(server.port());
    std::string own = app / "velmora_pull.exe";
    test_env::Transcript transcript;
    int status = driver::run_main({own, "tarvion"}, settings, [&] {
      return std::expected<std::string, platform::SysError>(own);
    });
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_NE(transcript.err().find(c.text + "\n"), std::string::npos)
        << c.name << "\n" << transcript.all();
    EXPECT_EQ(("\n" + transcript.err()).find("\nError: "), std::string::npos) << "no fatal end";
    EXPECT_EQ(test_env::wait_for_launch_record(), "[-no]\n[" + c.text + "]\nend\n") << c.name;
  }
}

}  // namespace

}  // namespace retrieval
