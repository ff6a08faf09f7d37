/*
 * Implements the peer with Winsock: the same loopback socket, address parsing and bounded wait as
 * on POSIX, but with Winsock's types and WSAPoll. When Winsock cannot start or the socket cannot
 * be made, socket_ stays -1. socketOf then turns it into INVALID_SOCKET, so sendto fails and
 * SendTo returns false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/udp_peer.h"
#include "sys/winsock.h"

namespace quelmaris::testsupport {
namespace {

SOCKET socketOf(std::intptr_t socket) {
  // SOCKET is unsigned, so the -1 sentinel is mapped explicitly rather than cast.
  return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

}  // namespace

UdpPeer::UdpPeer() {
  if (!sys::WinsockReady()) return;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  socket_ = static_cast<std::intptr_t>(s);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

UdpPeer::~UdpPeer() {
  if (socket_ >= 0) ::closesocket(socketOf(socket_));
}

bool UdpPeer::SendTo(const std::string& address, std::span<const std::uint8_t> payload) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is the text after the last colon, parsed by std::stoi as on POSIX.
  sa.sin_port = htons(static_cast<u_short>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  return ::sendto(socketOf(socket_), reinterpret_cast<const char*>(payload.data()),
                  static_cast<int>(payload.size()), 0, reinterpret_cast<const sockaddr*>(&sa),
                  sizeof sa) == static_cast<int>(payload.size());
}

std::optional<std::vector<std::uint8_t>> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  WSAPOLLFD pfd{socketOf(socket_), POLLRDNORM, 0};
  // POLLRDNORM is the flag that WSAPoll accepts for incoming data. A timeout returns 0 and an
  // error returns SOCKET_ERROR, and both give nullopt.
  if (::WSAPoll(&pfd, 1, static_cast<INT>(timeout.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  const int n = ::recv(socketOf(socket_), reinterpret_cast<char*>(buffer.data()),
                       static_cast<int>(buffer.size()), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace quelmaris::testsupport
