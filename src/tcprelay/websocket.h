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

namespace boost::asio {
class io_context;
}

namespace quelmaris::tcprelay {

// What an open connection reports, always on the thread that runs its event loop.
class WebSocketEvents {
 public:
  virtual ~WebSocketEvents() = default;
  // One whole message; `payload` is valid during the call only.
  virtual void OnMessage(bool binary, std::span<const std::uint8_t> payload) = 0;
  // Every message received so far was delivered and the connection now reads more from the
  // network: whatever was gathered from a run of messages can go out now.
  virtual void OnReadIdle() = 0;
  // The connection can no longer be used: a read or a write failed, or the server's close frame
  // arrived (CloseCode() gives its status code). Reported once, and never after Close().
  virtual void OnEnded(Error error) = 0;
};

// An open RFC 6455 client connection on an event loop (an Asio io_context run by one thread).
// Every call comes from that thread. Pings and close frames from the server are answered inside.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // Starts reading: every message goes to `events` until the connection ends or is closed.
  virtual void Start(WebSocketEvents& events) = 0;
  // While paused no further message is read; the one being delivered is the last.
  virtual void PauseReading(bool paused) = 0;
  // Sends each of `messages`, in order, as one whole binary message and calls `sent` once all
  // are handed over (often before Send returns): their bytes may then be reused and the next
  // batch be given. Messages given together leave in as few TLS writes as possible; none waits
  // for later ones. Only one batch at a time; a failure ends the connection (OnEnded) and `sent`
  // is not called.
  virtual void Send(std::span<const std::span<const std::uint8_t>> messages,
                    std::function<void()> sent) = 0;
  // Sends a close frame, gives the closing handshake at most `limit`, then closes the TCP
  // connection and calls `closed`. No event is reported afterwards; later calls do nothing.
  virtual void Close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds limit,
                     std::function<void()> closed) = 0;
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
  std::chrono::milliseconds openingLimit{12000};  // TCP connect, TLS and upgrade together
  std::size_t readLimit = 65535;  // larger incoming messages fail the read, close status 1009
};

// Dials through `options.dial`, verifies the server for "wss" (system roots, TLS 1.2 or newer,
// the URL's host name, also sent as SNI) and performs the opening handshake without
// subprotocols or extensions. Runs `loop` on the calling thread until the opening is over.
Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx,
                                                     boost::asio::io_context& loop,
                                                     const WebSocketDialOptions& options);

// The status code of a close frame received from the server, when `error` reports one.
std::optional<std::uint16_t> CloseCode(const Error& error);

}  // namespace quelmaris::tcprelay
