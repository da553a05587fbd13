// The parts of networking that need no system call: address values and endpoint texts.
#include "platform/net.h"

#include <cstdio>

namespace platform {

// Ownership of a stream's or a listener's handle is the same on both sides; only close() is
// the system's.
TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(other.handle_) {
  // Without this, both objects would hold the same handle and both destructors would call close()
  // on it.
  other.handle_ = -1;
}
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // A move onto itself must change nothing: the steps below would close the stream's own handle
  // and then overwrite it with -1.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
TcpStream::~TcpStream() {
  close();
}

TcpListener::TcpListener(TcpListener&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    // The listener's present handle has to go before it is overwritten, since nothing else here
    // remembers it.
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
TcpListener::~TcpListener() {
  close();
}

SocketAddress ipv4_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddress address;
  address.family = AddressFamily::V4;
  address.ip = {a, b, c, d};
  address.port = port;
  return address;
}

SocketAddress ipv6_loopback(uint16_t port) {
  SocketAddress address;
  address.family = AddressFamily::V6;
  // ::1 is fifteen zero bytes and a final 1; only the last is set, the others keep their initial
  // value.
  address.ip[15] = 1;
  address.port = port;
  return address;
}

SocketAddress with_port(const SocketAddress& address, uint16_t port) {
  SocketAddress copy = address;
  copy.port = port;
  return copy;
}

namespace {

// The usual short form of an IPv6 address: groups in lower-case hex without leading zeros,
// the longest run of two or more zero groups (the first, on a tie) written as "::".
std::string ipv6_text(const std::array<uint8_t, 16>& ip) {
  uint16_t groups[8];
  // The bytes are in network order, high one first: 0x20, 0x01 gives the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs; a lone zero group stays a
    // plain "0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i steps over the last group of the run. For 2001:db8:0:0:0:0:0:1 the run
      // starts at 2 with length 5, so i becomes 6, then 7, and the text ends as "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::string address_text(const SocketAddress& address) {
  std::string port = std::to_string(address.port);
  if (address.family == AddressFamily::V4) {
    return std::to_string(address.ip[0]) + "." + std::to_string(address.ip[1]) + "." +
           std::to_string(address.ip[2]) + "." + std::to_string(address.ip[3]) + ":" + port;
  }
  std::string host = ipv6_text(address.ip);
  // The scope goes inside the brackets, as in "[fe80::1%3]:443"; 0 means none and is left out.
  if (address.scope_id != 0) host += "%" + std::to_string(address.scope_id);
  return "[" + host + "]:" + port;
}

std::optional<EndpointParts> split_endpoint(std::string_view endpoint) {
  std::string_view host, port;
  if (!endpoint.empty() && endpoint.front() == '[') {
    // In "[::1]:80" the bracket closes at 4, so the host is "::1" and the port text starts at 6.
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos || close + 1 >= endpoint.size() ||
        endpoint[close + 1] != ':')
      return std::nullopt;
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed "::1:80" gives "::1" and 80. An empty host passes:
    // ":80" is accepted.
    size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return EndpointParts{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace platform
