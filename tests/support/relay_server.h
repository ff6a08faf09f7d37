#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelmaris::testsupport {

// A UDP "VPN gateway" on 127.0.0.1 that sends every datagram straight back to its sender.
class EchoGateway {
 public:
  EchoGateway();
  ~EchoGateway();
  EchoGateway(const EchoGateway&) = delete;
  EchoGateway& operator=(const EchoGateway&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  std::size_t Echoed() const;
  // CPU time its thread used so far, so a benchmark can tell whether it holds others back.
  std::chrono::nanoseconds CpuTime() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RelayServerOptions {
  bool tls = true;       // wss with the certificate below, else ws
  std::string certFile;  // PEM chain, leaf first
  std::string keyFile;   // PEM private key
  std::string token;     // the bearer token a client must present
  std::string gateway;   // "127.0.0.1:<port>": binary messages go there as datagrams
};

// The opening request of one client, as the server saw it.
struct RelayHandshake {
  std::string target;
  std::string host;
  std::vector<std::string> headerNames;  // in the order sent
  std::string authorization;             // the value of the Authorization header
};

struct RelayClose {
  std::uint16_t code = 0;
  std::string reason;
};

// A WebSocket relay server on 127.0.0.1: checks the bearer token, forwards each binary message
// as one UDP datagram to the gateway and each reply as one binary message back. A test can
// make every open session misbehave with the methods below.
class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t Port() const;
  // "wss://<host>:<port><path>" (or ws).
  std::string URL(std::string_view host = "127.0.0.1", std::string_view path = "/relay") const;

  // Waits until `count` clients completed the opening handshake.
  bool WaitForSessions(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t Sessions() const;
  // CPU time the server's thread used so far.
  std::chrono::nanoseconds CpuTime() const;
  std::size_t RefusedHandshakes() const;
  std::vector<RelayHandshake> Handshakes() const;
  // Binary messages received from clients, by size, in arrival order.
  std::vector<std::size_t> ReceivedSizes() const;

  // Waits for the end of a client's session: the close frame it sent, or code 0 when its
  // connection ended without one. nullopt when no session ended in time.
  std::optional<RelayClose> WaitForClientClose(std::chrono::milliseconds timeout) const;
  // Waits until no session is open any more.
  bool WaitForNoSessions(std::chrono::milliseconds timeout) const;

  void SendBinary(std::vector<std::uint8_t> payload);
  void SendText(std::string text);
  void SendClose(std::uint16_t code, std::string reason);
  // Writes a close frame with `code` and, with `drop`, closes the TCP connection at once
  // without waiting for the client's answer, as many servers do (the answer then draws a
  // reset); without it the connection is held open (stall first, or the session reads the
  // client's answer and ends it).
  void SendCloseFrameOnly(std::uint16_t code, bool drop);
  // Resets the TCP connections without a close frame.
  void Drop();
  // Stays down for `duration` from now: every new connection is reset as soon as it is accepted,
  // before TLS or the opening (sessions already open are not touched; Drop() them first).
  void RefuseFor(std::chrono::milliseconds duration);
  // Connections reset because the server was down.
  std::size_t RefusedConnections() const;
  // Stops reading from clients (no forwarding, no answer to a close frame) until resumed. A
  // read already under way still completes, so stall before the client connects.
  void Stall(bool stalled);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelmaris::testsupport
