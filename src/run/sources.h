// The places a release is fetched from, in the order they are tried: the build setting
// UPDATER_SOURCES, read the same way at configure time (cmake/check-sources.cmake refuses
// what this refuses) and at run time.
//
// A source is "ftp://host[:port][/folder]" or "https://host[:port]/path"; "http://" only in
// a build with a signing key, where the vendor's signature, not the connection, vouches for
// the bytes. No user name, password, query or fragment: a source names a place, nothing else.
// Entries are separated by ";" (a CMake list), "," or white space.
#ifndef VELMORA_RUN_SOURCES_H_
#define VELMORA_RUN_SOURCES_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace run {

enum class SourceKind { Ftp, Https, Http };

struct Source {
  SourceKind kind = SourceKind::Ftp;
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  uint16_t port = 21;
  // The folder or path the release's files lie under: "" for the root, otherwise "/a/b"
  // (no "/" at its end).
  std::string path;

  bool operator==(const Source&) const = default;
};

/// The source as the user reads it in a message: "https://cdn.example.com:8443/releases".
std::string source_text(const Source& source);

/// Why a list was refused: the entry and what is wrong with it.
struct SourcesError {
  std::string entry;
  std::string why;
  std::string text() const;
};

/// Parses UPDATER_SOURCES. An empty list is an empty vector (the caller then uses the FTP
/// server of UPDATER_SERVER_HOST and UPDATER_SERVER_PORT alone).
std::expected<std::vector<Source>, SourcesError> parse_sources(std::string_view list,
                                                               bool has_signing_key);

/// The sources a run tries: the parsed list, or the one FTP server when the list is empty.
std::expected<std::vector<Source>, SourcesError> run_sources(std::string_view list,
                                                             bool has_signing_key,
                                                             const std::string& server_host,
                                                             uint16_t server_port);

}  // namespace run

#endif  // VELMORA_RUN_SOURCES_H_
