#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_transports.h"
#include "support/test_ca.h"

namespace quelmaris::bench {

// The relay path without the helper: the benchmark itself speaks WSS to the test relay server
// (same TLS library, same framing, same echo gateway behind it), one binary message per payload,
// written and read one at a time on the calling thread as a client that embeds its WebSocket
// would.
class DirectWebSocketTransport final : public Transport {
 public:
  DirectWebSocketTransport(const testsupport::TestCA& ca, std::uint16_t port,
                           const std::string& token);
  ~DirectWebSocketTransport() override;
  DirectWebSocketTransport(const DirectWebSocketTransport&) = delete;
  DirectWebSocketTransport& operator=(const DirectWebSocketTransport&) = delete;

  void Send(std::span<const std::uint8_t> payload) override;
  // TCP loses nothing: waits without a limit of its own, as the TLS baseline does; a reply that
  // never comes ends the read after the socket's receive timeout.
  bool Receive(std::vector<std::uint8_t>& reply, int waitMillis) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelmaris::bench
