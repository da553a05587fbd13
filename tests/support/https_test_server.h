// nginx serving a scratch folder over HTTPS on loopback (tests/support/https_server.py), with
// a test CA that the script adds to the system's trust for as long as it runs. Starting one
// costs seconds (the trust is rebuilt), so the test binary shares one: shared().
//
// Its locations: "/" with ranges, "/norange/" answering every range with the whole file,
// "/slow/" at 200 bytes per second; untrusted_port() shows a certificate nobody trusts.
// Beside it runs tinyproxy (proxy_port()), an HTTP proxy that lets CONNECT reach the server.
// VELMORA_TEST_HTTPS_PORTS ("LO-HI") keeps its ports in a range of the caller's.
#ifndef VELMORA_TESTS_SUPPORT_HTTPS_TEST_SERVER_H_
#define VELMORA_TESTS_SUPPORT_HTTPS_TEST_SERVER_H_

#include <cstdint>
#include <string>

namespace test_https {

class HttpsTestServer {
 public:
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  /// The one server of this test binary, started on first use.
  static HttpsTestServer& shared();

  bool running() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  uint16_t untrusted_port() const { return untrusted_port_; }
  uint16_t proxy_port() const { return proxy_port_; }
  /// The server's certificate for "localhost" (signed by the trusted test CA) and its key,
  /// for a scripted server that needs a certificate the clients trust.
  std::string certificate() const;
  std::string certificate_key() const;
  /// Writes a file under the served folder ("a/b.zip"), its folders included.
  void put_file(const std::string& relative, const std::string& content);
  /// The access log so far: one "URI STATUS BODY_BYTES range=R if-range=V encoding=E" line
  /// per request (the request's Range, If-Range and Accept-Encoding; "-" for none).
  std::string access_log() const;
  /// The proxy's log so far.
  std::string proxy_log() const;

 private:
  std::string work_;
  std::string root_;
  uint16_t port_ = 0;
  uint16_t untrusted_port_ = 0;
  uint16_t proxy_port_ = 0;
  std::string why_;
};

}  // namespace test_https

/// Skipped where the platform cannot run the server (Windows proper), failed elsewhere.
#ifdef _WIN32
#define VELMORA_REQUIRE_HTTPS_SERVER(server) \
  if (!(server).running()) GTEST_SKIP() << (server).why()
#else
#define VELMORA_REQUIRE_HTTPS_SERVER(server) \
  if (!(server).running()) FAIL() << (server).why()
#endif

#endif  // VELMORA_TESTS_SUPPORT_HTTPS_TEST_SERVER_H_
