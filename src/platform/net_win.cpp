/*
 * Implements the TCP layer on Winsock, with errors taken from WSAGetLastError instead of errno.
 * Name lookups and new sockets start Winsock first; the other calls work on sockets that came from
 * there and need no check of their own. Connecting and accepting wait in select against a fixed
 * deadline, while reads and writes block under limits stored on the socket. Handles are kept as
 * intptr_t, where -1 stands for no socket, and each new one passes to an owning object that closes
 * it on an error return.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstring>
#include <optional>

#include "platform/net.h"
#include "platform/net_sockaddr.h"
#include "platform/unicode.h"

namespace platform {
namespace {

using net_detail::family_of;
using net_detail::from_sockaddr;
using net_detail::to_sockaddr;

// Winsock needs starting once per process before any other call; it is never stopped,
// since the process's end releases it.
std::optional<SysError> start_winsock() {
  // The static is initialised once, even when several threads arrive together, and later calls
  // reuse the result, so a failed start is reported again each time. WSAStartup returns its error
  // directly; WSAGetLastError cannot be used for it.
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return error_from_code(result);
  return std::nullopt;
}

// For a Winsock call that has just failed; another call in between could replace the stored code.
std::unexpected<SysError> fail() {
  return std::unexpected(error_from_code(WSAGetLastError()));
}
std::unexpected<SysError> fail(int code) {
  return std::unexpected(error_from_code(code));
}

// Turns the stored handle back into Winsock's unsigned type; -1 becomes INVALID_SOCKET, so calls
// on a closed stream fail with an error.
SOCKET sock(intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

// A socket that child processes do not inherit. Overlapped-capable, which the receive and
// send time limits need in order to work on blocking calls.
std::expected<SOCKET, SysError> new_socket(int family) {
  // Both connect_tcp and listen_tcp create their sockets here, which is what guarantees that
  // Winsock is running before they use one.
  if (auto failed = start_winsock()) return std::unexpected(*failed);
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag: clear the inherit bit instead.
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET)
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return fail();
  return s;
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is writable (connected), failed, or readable, as asked, until
// `deadline` (none: without limit). Returns false when the time ran out.
std::expected<bool, SysError> wait_for(SOCKET s, bool for_write,
                                       std::optional<Clock::time_point> deadline) {
  // Winsock reports a failed connection attempt in the except set and not as writable. Without
  // that set, a refused connection would go unnoticed until the deadline.
  fd_set main_set, except_set;
  FD_ZERO(&main_set);
  FD_ZERO(&except_set);
  FD_SET(s, &main_set);
  FD_SET(s, &except_set);
  timeval tv{};
  timeval* tvp = nullptr;
  if (deadline) {
    // Rounded up to whole microseconds, then split: 1.5 s left gives 1 and 500000. A deadline
    // already past becomes zero, which makes select check once and return.
    auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::microseconds(0);
    tv.tv_sec = static_cast<long>(left.count() / 1000000);
    tv.tv_usec = static_cast<long>(left.count() % 1000000);
    // With no deadline the pointer stays null, which select takes as waiting without limit; a zero
    // timeval would mean not waiting at all.
    tvp = &tv;
  }
  // Winsock ignores the first argument, which exists for compatibility with other systems.
  int rc = for_write ? select(0, nullptr, &main_set, &except_set, tvp)
                     : select(0, &main_set, nullptr, &except_set, tvp);
  if (rc == SOCKET_ERROR) return fail();
  // A positive count covers the except set as well, so true can also mean that the attempt failed;
  // connect_tcp asks SO_ERROR which it was.
  return rc > 0;
}

std::expected<SocketAddress, SysError> name_of(SOCKET s, bool peer) {
  sockaddr_storage storage{};
  int len = sizeof storage;
  int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&storage), &len)
                : getsockname(s, reinterpret_cast<sockaddr*>(&storage), &len);
  if (rc != 0) return fail();
  auto address = from_sockaddr(reinterpret_cast<sockaddr*>(&storage));
  // An address that is neither IPv4 nor IPv6 cannot be expressed as a SocketAddress.
  if (!address) return fail(WSAEAFNOSUPPORT);
  return *address;
}

}  // namespace

std::expected<std::vector<SocketAddress>, SysError> resolve_endpoint(std::string_view endpoint) {
  // This may be the first network call of the process, and the lookup below needs Winsock running.
  if (auto failed = start_winsock()) return std::unexpected(*failed);
  auto parts = split_endpoint(endpoint);
  if (!parts) return fail(WSAEINVAL);

  SocketAddress literal;
  literal.port = parts->port;
  // The port is already in place, so a literal needs only its bytes and family and never goes to
  // the resolver.
  if (inet_pton(AF_INET, parts->host.c_str(), literal.ip.data()) == 1) {
    literal.family = AddressFamily::V4;
    return std::vector<SocketAddress>{literal};
  }
  if (inet_pton(AF_INET6, parts->host.c_str(), literal.ip.data()) == 1) {
    literal.family = AddressFamily::V6;
    return std::vector<SocketAddress>{literal};
  }

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* result = nullptr;
  // The wide call takes UTF-16, so the host name is converted first.
  std::wstring host = to_wide(parts->host);
  int rc = GetAddrInfoW(host.c_str(), nullptr, &hints, &result);
  // GetAddrInfoW returns its error code directly, and that code is a Winsock error, so it needs no
  // message source of its own.
  if (rc != 0) return fail(rc);
  std::vector<SocketAddress> addresses;
  for (ADDRINFOW* ai = result; ai; ai = ai->ai_next) {
    // The results carry no port, because no service was named in the call; each address gets the
    // one from the endpoint text.
    if (auto address = from_sockaddr(ai->ai_addr)) {
      address->port = parts->port;
      addresses.push_back(*address);
    }
  }
  FreeAddrInfoW(result);
  return addresses;
}

// ---- TcpStream ------------------------------------------------------------------------

bool TcpStream::is_open() const {
  // Compared with -1 and not tested for being negative, because socket handles are unsigned values
  // and -1 is the only one reserved.
  return handle_ != -1;
}

std::expected<size_t, SysError> TcpStream::read(std::span<uint8_t> buf) {
  // recv takes its length as an int. Asking for less than a huge buffer holds is fine, since a
  // read may return fewer bytes than there is room for.
  int want = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
  for (;;) {
    int n = recv(sock(handle_), reinterpret_cast<char*>(buf.data()), want, 0);
    if (n >= 0) return static_cast<size_t>(n);
    int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    return fail(code);  // an expired receive limit is WSAETIMEDOUT already
  }
}

std::expected<void, SysError> TcpStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // Data beyond INT_MAX bytes goes out in several rounds. The loop also sends on whatever a
    // single send did not take, and empty data succeeds without any call.
    int want = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    int n = send(sock(handle_), reinterpret_cast<const char*>(data.data()), want, 0);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    // An expired send limit arrives here as WSAETIMEDOUT, so it needs no case of its own.
    return fail(code);
  }
  return {};
}

std::expected<void, SysError> TcpStream::set_read_limit(std::chrono::milliseconds limit) {
  // Winsock takes this limit as a DWORD of milliseconds, not as a timeval; 0 means no limit.
  DWORD ms = limit.count() > 0 ? static_cast<DWORD>(limit.count()) : 0;
  if (setsockopt(sock(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                 sizeof ms) != 0)
    return fail();
  return {};
}

std::expected<void, SysError> TcpStream::set_inactivity_limit(std::chrono::milliseconds limit) {
  DWORD ms = limit.count() > 0 ? static_cast<DWORD>(limit.count()) : 0;
  SOCKET s = sock(handle_);
  // The read limit is set first, so if the second call fails the new read limit is already in
  // force.
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return fail();
  return {};
}

std::expected<SocketAddress, SysError> TcpStream::peer_address() const {
  return name_of(sock(handle_), true);
}
std::expected<SocketAddress, SysError> TcpStream::local_address() const {
  return name_of(sock(handle_), false);
}

void TcpStream::close() {
  if (handle_ != -1) closesocket(sock(handle_));
  // Handle values can be used again after closing, so the old one must not be kept; a second close
  // then does nothing.
  handle_ = -1;
}

void TcpStream::reset() {
  if (handle_ == -1) return;
  // Lingering with zero seconds asks for an abortive close: unsent data is dropped and the peer
  // gets a reset.
  linger l{1, 0};
  setsockopt(sock(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

std::expected<TcpStream, SysError> connect_tcp(const SocketAddress& address,
                                               std::chrono::milliseconds time_limit) {
  std::optional<Clock::time_point> deadline;
  // The deadline is fixed before the socket is made, so creating it counts towards the limit.
  if (time_limit.count() > 0) deadline = Clock::now() + time_limit;

  auto s = new_socket(family_of(address));
  if (!s) return std::unexpected(s.error());
  // Ownership passes to the stream here; the raw handle is used below but must not be closed
  // separately. fail() reads the error code before the destructor closes the socket.
  TcpStream stream(static_cast<intptr_t>(*s));

  // Non-blocking only while connecting, so that the wait can be bounded by select.
  u_long on = 1;
  if (ioctlsocket(*s, FIONBIO, &on) != 0) return fail();
  sockaddr_storage storage;
  int len = to_sockaddr(address, storage);
  if (connect(*s, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that is still under way; other
    // codes are final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail();
    auto ready = wait_for(*s, true, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timeout_error());
    int error = 0;
    int error_len = sizeof error;
    // Collects the outcome of the attempt: 0 when connected, otherwise a code such as
    // WSAECONNREFUSED.
    if (getsockopt(*s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_len) != 0)
      return fail();
    if (error != 0) return fail(error);
  }
  // Back to blocking mode, which read, write_all and their time limits rely on.
  u_long off = 0;
  if (ioctlsocket(*s, FIONBIO, &off) != 0) return fail();
  // Commands are single short writes that wait for their reply.
  BOOL one = TRUE;
  setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return stream;
}

// ---- TcpListener ----------------------------------------------------------------------

bool TcpListener::is_open() const {
  return handle_ != -1;
}

std::expected<SocketAddress, SysError> TcpListener::local_address() const {
  return name_of(sock(handle_), false);
}

std::expected<TcpStream, SysError> TcpListener::accept(std::chrono::milliseconds time_limit) {
  std::optional<Clock::time_point> deadline;
  if (time_limit.count() > 0) deadline = Clock::now() + time_limit;
  // The listening socket itself has no time limit, so the bound on the wait comes from here.
  auto ready = wait_for(sock(handle_), false, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(timeout_error());
  SOCKET conn = ::accept(sock(handle_), nullptr, nullptr);
  if (conn == INVALID_SOCKET) return fail();
  // The accepted socket did not come from new_socket, so its inherit bit is cleared here.
  SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
  return TcpStream(static_cast<intptr_t>(conn));
}

void TcpListener::close() {
  if (handle_ != -1) closesocket(sock(handle_));
  handle_ = -1;
}

std::expected<TcpListener, SysError> listen_tcp(const SocketAddress& address, int backlog) {
  auto s = new_socket(family_of(address));
  if (!s) return std::unexpected(s.error());
  TcpListener listener(static_cast<intptr_t>(*s));
  // Makes the listener IPv6 only, leaving the same port open to an IPv4 listener. SO_REUSEADDR is
  // not set, because on Windows it allows binding a port that another socket is using.
  if (address.family == AddressFamily::V6) {
    DWORD one = 1;
    setsockopt(*s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  sockaddr_storage storage;
  int len = to_sockaddr(address, storage);
  // With port 0 the system picks the port during bind, and local_address can then report it.
  if (bind(*s, reinterpret_cast<sockaddr*>(&storage), len) != 0) return fail();
  if (listen(*s, backlog) != 0) return fail();
  return listener;
}

}  // namespace platform
