#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace quelmaris::bench {

// One message out and one message back, over the transport being measured.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Send(std::span<const std::uint8_t> payload) = 0;
  // Fills `reply` with the next message; false when nothing came back within `waitMillis`.
  virtual bool Receive(std::vector<std::uint8_t>& reply, int waitMillis) = 0;
};

// WireGuard's side of the relay: a UDP socket on 127.0.0.1 connected to the relay's port.
class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(const std::string& target);  // "127.0.0.1:<port>"
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  void Send(std::span<const std::uint8_t> payload) override;
  bool Receive(std::vector<std::uint8_t>& reply, int waitMillis) override;

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;  // one receive buffer, so a receive costs no allocation
};

// The baseline: length-prefixed messages over one TLS connection to an echo server on
// loopback, the cost of TLS over TCP alone.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(const testsupport::TestCA& ca);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  void Send(std::span<const std::uint8_t> payload) override;
  bool Receive(std::vector<std::uint8_t>& reply, int waitMillis) override;

 private:
  void serve();

  SSL_CTX* serverCtx_ = nullptr;
  SSL_CTX* clientCtx_ = nullptr;
  int listener_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> frame_;
  std::thread server_;
};

}  // namespace quelmaris::bench
