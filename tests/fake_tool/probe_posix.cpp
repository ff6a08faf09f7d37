/*
 * Checks that the gateway endpoint named in a tunnel configuration echoes a UDP datagram.
 * endpointOf parses the IPv4 address and port. ProbeEndpoint sends a datagram with a random tag
 * there and waits up to kEchoWaitMs for the same bytes to come back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "world.h"

namespace quelmaris::faketool {
namespace {

constexpr int kEchoWaitMs = 500;

// "Endpoint = 127.0.0.1:51820" from the configuration text; false when there is none.
bool endpointOf(const std::string& config, sockaddr_in& out) {
  const std::string key = "Endpoint = ";
  const auto at = config.find(key);
  if (at == std::string::npos) return false;
  const auto end = config.find('\n', at);
  // When the line has no newline, find returns npos and substr takes the rest of the text.
  const std::string endpoint = config.substr(at + key.size(), end - at - key.size());
  // The last colon splits the address from the port. Only a dotted IPv4 address and a port that
  // std::stoi can read are accepted.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  try {
    out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool ProbeEndpoint(const std::string& config) {
  sockaddr_in target{};
  if (!endpointOf(config, target)) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::random_device random;
  // The random suffix makes each probe distinct, so only the echo of this datagram counts.
  const std::string probe = "fake-wireguard-probe-" + std::to_string(random());
  bool echoed = false;
  if (::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target) == static_cast<ssize_t>(probe.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEchoWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) != 1) break;
      std::string reply(2048, '\0');
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n < 0) break;  // for example ICMP port unreachable: nobody listens there
      reply.resize(static_cast<std::size_t>(n));
      // Other datagrams are skipped, and waiting goes on until the 500 ms deadline.
      if (reply == probe) {
        echoed = true;
        break;
      }
    }
  }
  ::close(fd);
  return echoed;
}

}  // namespace quelmaris::faketool
