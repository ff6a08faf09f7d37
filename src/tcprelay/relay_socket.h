#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// A bound IPv4 UDP socket. One thread may receive while another sends; Close() may come from
// a third thread and wakes a blocked receive, which then fails with closedConnectionError().
class UDPSocket {
 public:
  static Result<UDPSocket> Bind(const UDPAddress& address);

  UDPSocket(UDPSocket&& other) noexcept;
  UDPSocket& operator=(UDPSocket&&) = delete;
  UDPSocket(const UDPSocket&) = delete;
  ~UDPSocket();

  Result<UDPAddress> LocalAddress() const;
  // Receives one datagram into `buffer`; returns its length and sets `from`.
  Result<std::size_t> ReceiveFrom(std::span<std::uint8_t> buffer, UDPAddress& from);
  Status SendTo(std::span<const std::uint8_t> payload, const UDPAddress& to);
  void Close() noexcept;
  // Hands the system's socket to the caller, who closes it from then on; this object is left
  // without one.
  std::intptr_t Release() noexcept;

 private:
  UDPSocket(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  int fd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> closed_{false};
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
