// A scripted HTTPS server (tests/support/cutting_https_server.py) that serves one file and
// cuts chosen answers short, for the breaks a real server will not make on demand. It shows
// the shared nginx fixture's certificate, so it is trusted wherever that one is (Wine
// included); its port comes from VELMORA_TEST_HTTPS_PORTS when that is set.
#ifndef VELMORA_TESTS_SUPPORT_CUTTING_HTTPS_SERVER_H_
#define VELMORA_TESTS_SUPPORT_CUTTING_HTTPS_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/https_test_server.h"

namespace test_https {

struct CuttingOptions {
  /// The Nth GET's body is cut after this many bytes; GETs past the list are not cut.
  std::vector<uint64_t> cut_after;
  /// "close" (TLS ended, the body short), "drop" (TLS left unended), "reset", "stall".
  std::string cut_how = "close";
  /// Served from the first cut on, when not empty: the file replaced on the server.
  std::string then_content;
  bool ignore_range = false;  // every range answered with 200 and the whole file
  bool weak_etag = false;     // the ETag is W/"...", which If-Range may not carry
};

class CuttingHttpsServer {
 public:
  CuttingHttpsServer(const HttpsTestServer& trusted, const std::string& content,
                     const CuttingOptions& options);
  ~CuttingHttpsServer();
  CuttingHttpsServer(const CuttingHttpsServer&) = delete;
  CuttingHttpsServer& operator=(const CuttingHttpsServer&) = delete;

  bool running() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  /// The body bytes sent so far, by the server's own count.
  uint64_t sent_bytes() const;
  /// One "STATUS range=R if-range=V sent=N" line per GET, in order ("-": none).
  std::string requests() const;

 private:
  std::string work_;
  uint16_t port_ = 0;
  std::string why_;
};

}  // namespace test_https

#endif  // VELMORA_TESTS_SUPPORT_CUTTING_HTTPS_SERVER_H_
