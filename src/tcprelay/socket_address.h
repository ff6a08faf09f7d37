#pragma once

// A UDP peer as the sockets of each platform take it (sockaddr_in) and back, written once for
// both platform twins of the sockets and of the batched datagram calls. It names no system
// header of its own: include it after the platform's socket headers (<netinet/in.h> on POSIX,
// <winsock2.h> on Windows), which declare sockaddr_in, AF_INET, htons and ntohs alike.

#include <cstring>

#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

inline sockaddr_in toSockaddr(const UDPAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  std::memcpy(&sa.sin_addr, address.ip.data(), 4);
  return sa;
}

inline UDPAddress fromSockaddr(const sockaddr_in& sa) {
  UDPAddress address;
  std::memcpy(address.ip.data(), &sa.sin_addr, 4);
  address.port = ntohs(sa.sin_port);
  return address;
}

}  // namespace quelmaris::tcprelay
