/*
 * Implements the TCP layer on POSIX sockets, turning failed calls into SysError values. Connecting
 * and accepting fix a deadline once and wait for it in wait_for, which sits on poll; reads and
 * writes instead block on the socket itself, under limits kept by the kernel. Connected sockets
 * are handed out in blocking mode, and read and write_all depend on that, since they take EAGAIN
 * to mean an expired limit. A new descriptor goes straight into its TcpStream or TcpListener, so a
 * later error return closes it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "platform/net.h"
#include "platform/net_sockaddr.h"

namespace platform {
namespace {

using net_detail::family_of;
using net_detail::from_sockaddr;
using net_detail::to_sockaddr;

// For a call that has just failed and left its reason in errno; use it before another call can
// replace that value.
std::unexpected<SysError> fail() {
  return std::unexpected(last_error());
}
// For errors that arrive as a value, such as the one SO_ERROR yields, and for those decided here
// without a system call, such as EINVAL.
std::unexpected<SysError> fail(int code) {
  return std::unexpected(error_from_code(code));
}

using Clock = std::chrono::steady_clock;

// Waits for `events` on a descriptor until `deadline` (none: without limit). Returns false
// when the time ran out.
std::expected<bool, SysError> wait_for(int fd, short events,
                                       std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up keeps a remainder under one millisecond from becoming 0, which would end the
      // wait early: 0.4 ms left waits 1 ms. A deadline already past gives 0, so poll still looks
      // once without waiting.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    // poll also reports errors and hang-ups that were not asked for, so true means only that
    // waiting is over. connect_tcp reads SO_ERROR afterwards to learn the outcome.
    if (rc > 0) return true;
    if (rc == 0) return false;
    // After a signal the loop works out the remaining time anew from the fixed deadline, so
    // repeated signals do not prolong the wait.
    if (errno != EINTR) return fail();
  }
}

std::expected<SocketAddress, SysError> name_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  if (rc != 0) return fail();
  auto address = from_sockaddr(reinterpret_cast<sockaddr*>(&storage));
  // Only IPv4 and IPv6 have a SocketAddress form; a socket of another family is reported as an
  // error.
  if (!address) return fail(EAFNOSUPPORT);
  return *address;
}

}  // namespace

std::expected<std::vector<SocketAddress>, SysError> resolve_endpoint(std::string_view endpoint) {
  auto parts = split_endpoint(endpoint);
  if (!parts) return fail(EINVAL);

  SocketAddress literal;
  literal.port = parts->port;
  if (::inet_pton(AF_INET, parts->host.c_str(), literal.ip.data()) == 1) {
    literal.family = AddressFamily::V4;
    return std::vector<SocketAddress>{literal};
  }
  if (::inet_pton(AF_INET6, parts->host.c_str(), literal.ip.data()) == 1) {
    literal.family = AddressFamily::V6;
    return std::vector<SocketAddress>{literal};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type, and callers
  // would see duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(parts->host.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno.
    if (rc == EAI_SYSTEM) return fail();
    // The resolver's own codes have their own messages; they keep their (negative) code.
    return std::unexpected(SysError{rc, ::gai_strerror(rc)});
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    // The lookup was given no service, so the port has to come from the endpoint text. Records of
    // other families are skipped, which can leave the list empty.
    if (auto address = from_sockaddr(ai->ai_addr)) {
      address->port = parts->port;
      addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(result);
  return addresses;
}

// ---- TcpStream ------------------------------------------------------------------------

bool TcpStream::is_open() const {
  return handle_ >= 0;
}

std::expected<size_t, SysError> TcpStream::read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buf.data(), buf.size(), 0);
    // Zero is passed on as the end of the data. The buffer must not be empty, or a zero result
    // could not be told from that end.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // The receive time limit expired.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timeout_error());
    return fail();
  }
}

std::expected<void, SysError> TcpStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a reason to die.
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    // send may take only part of the data: if it accepts 6 of 10 bytes, the next round sends the
    // last 4. Each round has the send limit to itself, so the whole write can last longer than the
    // limit. After an error, some of the data may already be on its way.
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timeout_error());
    return fail();
  }
  return {};
}

std::expected<void, SysError> TcpStream::set_read_limit(std::chrono::milliseconds limit) {
  timeval tv{};
  // The milliseconds are split into seconds and microseconds: 1500 gives 1 and 500000. A limit of
  // zero or less leaves both at zero, which the kernel takes as no limit.
  if (limit.count() > 0) {
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  }
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return fail();
  return {};
}

std::expected<void, SysError> TcpStream::set_inactivity_limit(std::chrono::milliseconds limit) {
  timeval tv{};
  if (limit.count() > 0) {
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  }
  // Both directions get the same value, replacing one set earlier by set_read_limit; a shorter
  // read limit therefore has to be set after this call.
  int fd = static_cast<int>(handle_);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail();
  return {};
}

std::expected<SocketAddress, SysError> TcpStream::peer_address() const {
  return name_of(static_cast<int>(handle_), true);
}
std::expected<SocketAddress, SysError> TcpStream::local_address() const {
  return name_of(static_cast<int>(handle_), false);
}

void TcpStream::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Forgetting the descriptor makes a second close harmless; its number may by then belong to
  // another open file.
  handle_ = -1;
}

void TcpStream::reset() {
  if (handle_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of the orderly end.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::expected<TcpStream, SysError> connect_tcp(const SocketAddress& address,
                                               std::chrono::milliseconds time_limit) {
  std::optional<Clock::time_point> deadline;
  if (time_limit.count() > 0) deadline = Clock::now() + time_limit;

  // Non-blocking only while connecting, so that the wait can be bounded by poll.
  int fd = ::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail();
  // The stream owns the descriptor from here on. On an error return, fail() has taken errno before
  // the stream's destructor runs, so closing cannot change the reported reason.
  TcpStream stream(fd);

  sockaddr_storage storage;
  socklen_t len = to_sockaddr(address, storage);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // Both codes leave the attempt running in the kernel, so the answer is to wait for it and not
    // to call connect again.
    if (errno != EINPROGRESS && errno != EINTR) return fail();
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timeout_error());
    int error = 0;
    socklen_t error_len = sizeof error;
    // A refused connection also ends the wait, so writability alone proves nothing. SO_ERROR holds
    // the result: 0 when connected, otherwise a code such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return fail();
    if (error != 0) return fail(error);
  }
  // If the socket stayed non-blocking, a read with nothing to fetch would get EAGAIN at once and
  // report a time-out without having waited.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  // Commands are single short writes that wait for their reply.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

// ---- TcpListener ----------------------------------------------------------------------

bool TcpListener::is_open() const {
  return handle_ >= 0;
}

std::expected<SocketAddress, SysError> TcpListener::local_address() const {
  return name_of(static_cast<int>(handle_), false);
}

std::expected<TcpStream, SysError> TcpListener::accept(std::chrono::milliseconds time_limit) {
  int fd = static_cast<int>(handle_);
  std::optional<Clock::time_point> deadline;
  if (time_limit.count() > 0) deadline = Clock::now() + time_limit;
  auto ready = wait_for(fd, POLLIN, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(timeout_error());
  for (;;) {
    // Close-on-exec is not inherited from the listener, so it is asked for again for each accepted
    // connection.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return TcpStream(conn);
    if (errno != EINTR) return fail();
  }
}

void TcpListener::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::expected<TcpListener, SysError> listen_tcp(const SocketAddress& address, int backlog) {
  int fd = ::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail();
  TcpListener listener(fd);
  // Lets a listener take a port again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener to IPv6 traffic, so that the same port stays free for a separate IPv4
  // listener.
  if (address.family == AddressFamily::V6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage storage;
  socklen_t len = to_sockaddr(address, storage);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) return fail();
  if (::listen(fd, backlog) != 0) return fail();
  return listener;
}

}  // namespace platform
