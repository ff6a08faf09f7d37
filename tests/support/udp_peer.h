#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelmaris::testsupport {

// Stands in for WireGuard's UDP socket in the relay tests: a plain socket on 127.0.0.1 that
// sends to the relay's listen address and waits a bounded time for what comes back.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // `address` is "a.b.c.d:port"; true when the whole datagram went out.
  bool SendTo(const std::string& address, std::span<const std::uint8_t> payload);
  // The next datagram, or nullopt when none came within `timeout`.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout);

 private:
  std::intptr_t socket_ = -1;
};

}  // namespace quelmaris::testsupport
