/*
 * Turns the configured list of update sources into checked records, or into an error that names
 * the offending text. The list is cut at separators and each entry goes through one parser, which
 * splits scheme, host, port and path and refuses what it does not recognize. Whether a signing key
 * exists decides if http and more than one source are accepted. An empty list falls back to the
 * single FTP server passed in by the caller.
 */
#include "run/sources.h"

#include <algorithm>
#include <charconv>

namespace run {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// These characters end an entry wherever they stand, so no entry reaching parse_one contains one.
bool is_separator(char c) {
  return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A host name of letters, digits, "-" and dots (an IPv4 address is one too).
bool valid_name(std::string_view host) {
  // The empty test must come first: front() and back() need at least one character. One trailing
  // dot passes, a leading one does not.
  if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '-' ||
      host.find("..") != std::string_view::npos)
    return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.'; });
}

// Expects the host without its brackets. The required colon keeps a plain name or an IPv4 address
// from being accepted inside brackets; dots are let through for the form that ends in an IPv4
// part.
bool valid_ipv6(std::string_view host) {
  return host.find(':') != std::string_view::npos &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

// Path characters a file name on the server may have: the unreserved ones, "/" and
// percent-escapes. Nothing that would need quoting in an FTP command or a request line.
bool valid_path(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both hex digits must lie inside the path: in "/a%2" the "%" is at index 2 and the size is
      // 4, so 2 + 2 >= 4 refuses it before path[i + 2] is read.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
      i += 2;
    } else if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                 c == '/')) {
      return false;
    }
  }
  // Every segment names a folder of the source: none steps out of it.
  size_t start = 0;
  // "/a/.." is seen as "", "a" and "..", and the last one refuses it. Empty segments pass, so a
  // leading, doubled or final slash is accepted. After the last segment start becomes size + 1,
  // which ends the loop, for an empty path too.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Returns a Source that owns copies of its strings, so it may outlive the entry. The checks run in
// order and the first failure is the one reported.
std::expected<Source, std::string> parse_one(std::string_view entry, bool has_signing_key) {
  size_t scheme_end = entry.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected("not a URL: it must start with ftp:// or https://");
  std::string scheme = lower(entry.substr(0, scheme_end));
  Source source;
  if (scheme == "ftp") {
    source.kind = SourceKind::Ftp;
    source.port = 21;
  } else if (scheme == "https") {
    source.kind = SourceKind::Https;
    source.port = 443;
  } else if (scheme == "http") {
    if (!has_signing_key)
      return std::unexpected(
          "http:// needs UPDATER_SIGNING_KEY: without TLS only the vendor's signature can "
          "vouch for the files");
    source.kind = SourceKind::Http;
    source.port = 80;
  } else {
    return std::unexpected("unknown scheme '" + scheme + "': only ftp://, https:// and (with "
                           "a signing key) http://");
  }
  std::string_view rest = entry.substr(scheme_end + 3);
  // Looked for in everything after the scheme, before host and path are split, so neither part can
  // hold one.
  if (rest.find('?') != std::string_view::npos)
    return std::unexpected("a query (?) is not allowed");
  if (rest.find('#') != std::string_view::npos)
    return std::unexpected("a fragment (#) is not allowed");
  size_t slash = rest.find('/');
  // Without a slash, substr(0, npos) takes the whole rest as the authority and the path stays
  // empty. Otherwise the path keeps its leading slash.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("a user name or password (user@) is not allowed");

  std::string_view host = authority, port;
  // An IPv6 host contains colons itself, so the brackets mark where it ends, and only a colon
  // right after "]" starts a port.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("an unclosed [ in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return std::unexpected("text after the ] of the host");
    if (!after.empty()) port = after.substr(1);
    if (host.empty()) return std::unexpected("no host");
    if (!valid_ipv6(host)) return std::unexpected("not an IPv6 address: '" + std::string(host) + "'");
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("no host");
    if (!valid_name(host)) return std::unexpected("not a host name: '" + std::string(host) + "'");
  }
  // An entry ending in a bare colon leaves port empty, which the test below would take for "no
  // port given" and quietly keep the scheme's default.
  if (authority.find(':') != std::string_view::npos && authority.back() == ':')
    return std::unexpected("bad port '': a port is a number from 1 to 65535");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end pointer refuses trailing text such as "80x", and ec refuses a number too large for
    // unsigned. The range test must precede the cast to uint16_t, which would turn 65537 into 1.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
        !is_digit(port.front()))
      return std::unexpected("bad port '" + std::string(port) +
                             "': a port is a number from 1 to 65535");
    source.port = static_cast<uint16_t>(value);
  }
  // Tested before trailing slashes are removed, so "/" alone satisfies it although it is stored as
  // an empty path. An FTP source may leave the path out.
  if (source.kind != SourceKind::Ftp && path.empty())
    return std::unexpected("an https:// source needs a path, / at least");
  if (!valid_path(path))
    return std::unexpected("the path '" + std::string(path) +
                           "' may hold only letters, digits, - . _ ~ / and %XX, and no . or .. "
                           "folder");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The stored path is either empty or starts with a slash and does not end in one: "/rel//" is
  // kept as "/rel". The host keeps its letter case and has lost any brackets.
  source.host = std::string(host);
  source.path = std::string(path);
  return source;
}

}  // namespace

std::string source_text(const Source& source) {
  const char* scheme = source.kind == SourceKind::Ftp     ? "ftp://"
                       : source.kind == SourceKind::Https ? "https://"
                                                          : "http://";
  // A colon can only come from an IPv6 host among parsed sources, since valid_name refuses it, so
  // it tells when to put the brackets back. The port is written even when it is the scheme's
  // default.
  bool v6 = source.host.find(':') != std::string::npos;
  return scheme + (v6 ? "[" + source.host + "]" : source.host) + ":" +
         std::to_string(source.port) + source.path;
}

std::string SourcesError::text() const {
  return "UPDATER_SOURCES: '" + entry + "': " + why;
}

// Keeps the sources in list order, duplicates included. The first bad entry fails the whole list;
// a list that is empty or holds only separators gives an empty vector, not an error.
std::expected<std::vector<Source>, SourcesError> parse_sources(std::string_view list,
                                                               bool has_signing_key) {
  std::vector<Source> sources;
  size_t i = 0;
  while (i < list.size()) {
    if (is_separator(list[i])) {
      ++i;
      continue;
    }
    // list[i] is no separator here, so the entry has at least one character and i moves forward on
    // every pass.
    size_t end = i;
    while (end < list.size() && !is_separator(list[end])) ++end;
    std::string_view entry = list.substr(i, end - i);
    auto source = parse_one(entry, has_signing_key);
    if (!source) return std::unexpected(SourcesError{std::string(entry), source.error()});
    sources.push_back(*std::move(source));
    i = end;
  }
  // Counts entries, not distinct servers: the same source written twice also needs the key. The
  // error carries the whole list, as no single entry is at fault.
  if (sources.size() > 1 && !has_signing_key)
    return std::unexpected(SourcesError{
        std::string(list), "more than one source needs UPDATER_SIGNING_KEY: only the vendor's "
                           "signature makes a mirror safe to take files from"});
  return sources;
}

std::expected<std::vector<Source>, SourcesError> run_sources(std::string_view list,
                                                             bool has_signing_key,
                                                             const std::string& server_host,
                                                             uint16_t server_port) {
  auto sources = parse_sources(list, has_signing_key);
  // Only a successful but empty parse gets the fallback; an error is passed on, so a mistyped list
  // never silently becomes the built-in server. Host and port are taken as given, without
  // parse_one's checks or its default port 21.
  if (sources && sources->empty())
    sources->push_back(Source{SourceKind::Ftp, server_host, server_port, ""});
  return sources;
}

}  // namespace run
