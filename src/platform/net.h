// TCP networking: name resolution, connects with a time limit, streams with an inactivity
// limit, and a small listener (for the tests' own servers).
//
// Every socket is created non-inheritable, so that a program the updater starts (the
// application, the replacement script) never holds one of its connections open.
#ifndef VELMORA_PLATFORM_NET_H_
#define VELMORA_PLATFORM_NET_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class AddressFamily { V4, V6 };

/// An IP address with a port.
struct SocketAddress {
  AddressFamily family = AddressFamily::V4;
  std::array<uint8_t, 16> ip{};  // network order; IPv4 uses the first four bytes
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 zone index, 0 when none

  bool operator==(const SocketAddress&) const = default;
};

SocketAddress ipv4_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
SocketAddress ipv6_loopback(uint16_t port);

/// The same host with another port.
SocketAddress with_port(const SocketAddress& address, uint16_t port);

/// "127.0.0.1:21", "[::1]:21", "[fe80::1%2]:21".
std::string address_text(const SocketAddress& address);

/// The host and port halves of an endpoint text: "host:port", "[v6 literal]:port", or an
/// unbracketed v6 literal whose last colon starts the port ("::1:21"). nullopt when there is
/// no port or it is not a number from 0 to 65535.
struct EndpointParts {
  std::string host;
  uint16_t port = 0;
};
std::optional<EndpointParts> split_endpoint(std::string_view endpoint);

/// Resolves an endpoint text. An address literal stands for itself; any other host name is
/// looked up with the system's resolver and the addresses come back in the resolver's own
/// order. An empty list means the name resolved to no address at all; an error means the
/// resolver itself failed (or the text is not an endpoint).
std::expected<std::vector<SocketAddress>, SysError> resolve_endpoint(std::string_view endpoint);

/// A connected TCP stream; closed when destroyed.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const;

  /// Reads what has arrived, up to buf.size() bytes, waiting for at least one; 0 when the
  /// peer has closed its side. Silence longer than the inactivity limit is timeout_error().
  std::expected<size_t, SysError> read(std::span<uint8_t> buf);
  /// Writes all of `data`. A peer that accepts nothing for longer than the inactivity limit
  /// gives timeout_error().
  std::expected<void, SysError> write_all(std::span<const uint8_t> data);
  std::expected<void, SysError> write_all(std::string_view text) {
    return write_all(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  /// Limits how long each later read may wait, leaving writes as they are; zero removes
  /// the limit. (For limits that shrink as a deadline comes closer.)
  std::expected<void, SysError> set_read_limit(std::chrono::milliseconds limit);

  /// Limits how long a single read or write may wait; zero removes the limit.
  std::expected<void, SysError> set_inactivity_limit(std::chrono::milliseconds limit);

  std::expected<SocketAddress, SysError> peer_address() const;
  std::expected<SocketAddress, SysError> local_address() const;

  /// Closes the connection in the orderly way (the peer reads the end of the data).
  void close();
  /// Drops the connection with a reset, so that the peer's next read fails (tests use it to
  /// break a transfer).
  void reset();

  // The platform's socket, for the platform layer's own use.
  explicit TcpStream(intptr_t handle) : handle_(handle) {}

 private:
  intptr_t handle_ = -1;
};

/// Connects to `address`. A `time_limit` above zero bounds the wait, whose expiry is
/// timeout_error(); zero waits as long as the system does.
std::expected<TcpStream, SysError> connect_tcp(const SocketAddress& address,
                                               std::chrono::milliseconds time_limit);

/// A listening TCP socket; closed when destroyed.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  bool is_open() const;
  /// Where it listens (with the port the system chose when asked for port 0).
  std::expected<SocketAddress, SysError> local_address() const;
  /// Waits up to `time_limit` (zero: without limit) for a connection; timeout_error() when
  /// none came.
  std::expected<TcpStream, SysError> accept(std::chrono::milliseconds time_limit);
  void close();

  explicit TcpListener(intptr_t handle) : handle_(handle) {}

 private:
  intptr_t handle_ = -1;
};

/// Listens on `address` (port 0: any free port), with room for `backlog` connections that
/// are not accepted yet.
std::expected<TcpListener, SysError> listen_tcp(const SocketAddress& address, int backlog = 16);

}  // namespace platform

#endif  // VELMORA_PLATFORM_NET_H_
