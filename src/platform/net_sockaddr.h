// Conversions between the platform layer's socket addresses and the system's sockaddr
// records, which the POSIX and Winsock sides share field for field. Include it after the
// system's socket headers, inside the implementation files only.
#ifndef VELMORA_PLATFORM_NET_SOCKADDR_H_
#define VELMORA_PLATFORM_NET_SOCKADDR_H_

#include <cstring>
#include <optional>

#include "platform/net.h"

namespace platform::net_detail {

inline int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.family == AddressFamily::V4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(address.port);
    std::memcpy(&sin->sin_addr, address.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(address.port);
  sin6->sin6_scope_id = address.scope_id;
  std::memcpy(&sin6->sin6_addr, address.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

inline std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  SocketAddress address;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    address.family = AddressFamily::V4;
    address.port = ntohs(sin->sin_port);
    std::memcpy(address.ip.data(), &sin->sin_addr, 4);
    return address;
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address.family = AddressFamily::V6;
    address.port = ntohs(sin6->sin6_port);
    address.scope_id = sin6->sin6_scope_id;
    std::memcpy(address.ip.data(), &sin6->sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

inline int family_of(const SocketAddress& address) {
  return address.family == AddressFamily::V4 ? AF_INET : AF_INET6;
}

}  // namespace platform::net_detail

#endif  // VELMORA_PLATFORM_NET_SOCKADDR_H_
