#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/relay_url.h"

namespace quelmaris::tcprelay {

struct WebSocketMessage {
  bool binary = false;
  std::vector<std::uint8_t> payload;
};

// An open RFC 6455 client connection. One thread may Read() while another writes, and a third
// may Close(); Close() ends pending reads and writes, which then fail with an error for which
// IsClosedConnection() holds. Pings and close frames from the server are answered inside.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // Sends one whole binary message. It may return once the message is handed over to go out
  // after those before it; a failure to send it is then reported by a later call.
  virtual Status WriteBinary(std::span<const std::uint8_t> payload) = 0;
  // Reads one whole message. A close frame from the server fails the read with an error whose
  // CloseCode() is the server's status code.
  virtual Result<WebSocketMessage> Read() = 0;
  // Sends a close frame, waiting at most `limit` for it to go out, then closes the TCP
  // connection. Later calls do nothing.
  virtual void Close(std::uint16_t code, std::string_view reason,
                     std::chrono::milliseconds limit) = 0;
};

// Opens the TCP connection for the client; `address` is what the URL asks for ("host:port").
using DialFunc = std::function<Result<TCPSocket>(const Context& ctx, std::string_view address)>;

struct WebSocketHeader {
  std::string name;
  SecretBytes value;
};

struct WebSocketDialOptions {
  RelayURL url;      // scheme "wss" or "ws"
  std::string port;  // port to ask the dial function for
  std::vector<WebSocketHeader> headers;
  DialFunc dial;
  // Where `dial` connects ("a.b.c.d:port"). A client that opens its own connection (WinHTTP)
  // cannot be told where to go; it refuses a connection that went elsewhere. Empty: no check.
  std::string dialAddress;
  std::chrono::milliseconds openingLimit{12000};  // TCP connect, TLS and upgrade together
  std::size_t readLimit = 65535;  // larger incoming messages fail the read, close status 1009
};

// Dials, verifies the server for "wss" (system roots, the URL's host name, also sent as SNI)
// and performs the opening handshake without subprotocols or extensions.
Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx,
                                                     const WebSocketDialOptions& options);

// The status code of a close frame received from the server, when `error` reports one.
std::optional<std::uint16_t> CloseCode(const Error& error);

}  // namespace quelmaris::tcprelay
