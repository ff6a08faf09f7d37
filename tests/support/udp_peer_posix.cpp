/*
 * Implements the peer with a POSIX datagram socket bound to a system-chosen loopback port, so
 * replies sent back to the sender's address reach it. SendTo parses the target address on each
 * call. Receive polls with the given timeout before reading one datagram.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/udp_peer.h"

namespace quelmaris::testsupport {
namespace {

int fdOf(std::intptr_t socket) { return static_cast<int>(socket); }

}  // namespace

UdpPeer::UdpPeer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socket_ = fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

UdpPeer::~UdpPeer() {
  if (socket_ >= 0) ::close(fdOf(socket_));
}

bool UdpPeer::SendTo(const std::string& address, std::span<const std::uint8_t> payload) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  return ::sendto(fdOf(socket_), payload.data(), payload.size(), 0,
                  reinterpret_cast<sockaddr*>(&sa),
                  sizeof sa) == static_cast<ssize_t>(payload.size());
}

std::optional<std::vector<std::uint8_t>> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd pfd{fdOf(socket_), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // 65536 bytes hold any UDP payload. A zero-length datagram yields an empty vector, not nullopt.
  std::vector<std::uint8_t> buffer(65536);
  const ssize_t n = ::recv(fdOf(socket_), buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace quelmaris::testsupport
