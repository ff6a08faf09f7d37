#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quelmaris::tcprelay {

using IPv4Address = std::array<std::uint8_t, 4>;

// Dotted decimal, "198.51.100.20".
std::string FormatIPv4(const IPv4Address& ip);
bool IsLoopback(const IPv4Address& ip);

struct UDPAddress {
  IPv4Address ip{};
  std::uint16_t port = 0;
  // "127.0.0.1:50123"
  std::string String() const;
  bool operator==(const UDPAddress&) const = default;
};

// Resolves "host:port" to one IPv4 UDP address with the system resolver (numeric hosts
// without a query). Fails when the text is not host and port or the host has no IPv4 address.
Result<UDPAddress> resolveUDPAddress(std::string_view hostPort);

// "a.b.c.d:port" with a dotted-decimal IPv4 address and a decimal port up to 65535; nullopt
// for anything else, host names included (a dial never resolves).
std::optional<UDPAddress> parseIPv4Endpoint(std::string_view text);

// Marks errors of operations on a socket or connection that this process closed itself.
Error closedConnectionError();
bool IsClosedConnection(const Error& error);

// A bound IPv4 UDP socket, closed when it goes away unless the relay's event loop has taken it
// over, which then reads and writes it in batches of its own.
class UDPSocket {
 public:
  static Result<UDPSocket> Bind(const UDPAddress& address);

  UDPSocket(UDPSocket&& other) noexcept : handle_(other.Release()) {}
  UDPSocket& operator=(UDPSocket&&) = delete;
  UDPSocket(const UDPSocket&) = delete;
  ~UDPSocket();

  Result<UDPAddress> LocalAddress() const;
  // Hands the system's socket to the caller, who closes it from then on; this object is left
  // without one.
  std::intptr_t Release() noexcept {
    const auto handle = handle_;
    handle_ = -1;
    return handle;
  }

 private:
  explicit UDPSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// An owned, connected TCP socket, handed by a dial function to the WebSocket client.
class TCPSocket {
 public:
  TCPSocket() = default;
  explicit TCPSocket(std::intptr_t handle) : handle_(handle) {}
  TCPSocket(TCPSocket&& other) noexcept : handle_(other.Release()) {}
  TCPSocket& operator=(TCPSocket&& other) noexcept;
  TCPSocket(const TCPSocket&) = delete;
  ~TCPSocket();

  bool Valid() const noexcept { return handle_ != -1; }
  std::intptr_t Handle() const noexcept { return handle_; }
  std::intptr_t Release() noexcept {
    auto handle = handle_;
    handle_ = -1;
    return handle;
  }

 private:
  std::intptr_t handle_ = -1;
};

// Connects to "a.b.c.d:port" directly (never through a proxy), bounded by `timeout` and `ctx`.
Result<TCPSocket> DialTCP(const Context& ctx, std::string_view address,
                          std::chrono::steady_clock::duration timeout);

}  // namespace quelmaris::tcprelay
