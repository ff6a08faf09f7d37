/*
 * Winsock implementation of the same socket types. UDPSocket::Bind makes an exclusive, nonblocking
 * UDP socket that ignores ICMP resets. DialTCP creates an overlapped TCP socket, connects without
 * blocking, and waits in WSAPoll on both the socket and a ContextWaker. Winsock has no pipes, so
 * the waker is a loopback UDP socket connected to itself; a thread blocked on a child context
 * sends it one datagram when that context ends or the waker is destroyed. Bind and DialTCP both
 * confirm Winsock is started before creating sockets.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mswsock.h>

#include <string>
#include <system_error>
#include <thread>

#include "sys/windows_error.h"
#include "sys/winsock.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/socket_address.h"

namespace quelmaris::tcprelay {
namespace {

// Winsock reports failures through WSAGetLastError rather than errno; this wraps that code as an
// error_code through sys::WindowsErrorCode.
std::error_code lastError() {
  return sys::WindowsErrorCode(static_cast<std::uint32_t>(::WSAGetLastError()));
}

// FIONBIO with 1 makes the socket nonblocking and with 0 makes it blocking again; returns false
// when ioctlsocket fails.
bool setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// A loopback UDP socket that wakes a WSAPoll when a datagram is sent to itself: Winsock has no
// pipes to poll.
SOCKET wakeSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  // Port 0 lets the system choose a port; getsockname below reads the chosen port back so the
  // socket can connect to itself.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  // Once connected to its own address, a plain send() reaches this same socket. Nonblocking mode
  // means the thread's send cannot stall.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      !setNonBlocking(s, true)) {
    // The caller reports the failure: keep its code past closesocket().
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(code);
    return INVALID_SOCKET;
  }
  return s;
}

// Sends on `wake` when `ctx` ends or the waker goes away, so a WSAPoll can wait on a context.
class ContextWaker {
 public:
  // If wakeSocket fails, no thread starts and Ok() is false, with the Winsock error still set for
  // the caller to read.
  explicit ContextWaker(const Context& ctx) : watch_(ctx.WithCancel()), socket_(wakeSocket()) {
    if (socket_ != INVALID_SOCKET) {
      thread_ = std::thread([this] {
        watch_.Wait();
        char byte = 1;
        ::send(socket_, &byte, 1, 0);
      });
    }
  }
  // Cancelling the child first lets the thread's Wait() return, so join cannot hang while ctx is
  // still live.
  ~ContextWaker() {
    watch_.Cancel();
    if (thread_.joinable()) thread_.join();
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  bool Ok() const { return socket_ != INVALID_SOCKET; }
  SOCKET Socket() const { return socket_; }

 private:
  Context watch_;
  SOCKET socket_;
  std::thread thread_;
};

}  // namespace

Result<UDPSocket> UDPSocket::Bind(const UDPAddress& address) {
  // Sockets cannot be created until Winsock is started, so this is checked before anything else.
  if (!sys::WinsockReady()) return Fail(Error::FromSystem(lastError(), "WSAStartup"));
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail(Error::FromSystem(lastError(), "socket"));
  // Without this, an ICMP "port unreachable" for an earlier datagram (WireGuard restarting)
  // fails the next receive with WSAECONNRESET and would end the relay.
  BOOL reportReset = FALSE;
  // The WSAIoctl result is not checked, so if the call fails the socket still reports resets.
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr,
             nullptr);
  // Without this, another program could bind the same port with SO_REUSEADDR and take
  // WireGuard's datagrams.
  BOOL exclusive = TRUE;
  sockaddr_in sa = toSockaddr(address);
  // SO_EXCLUSIVEADDRUSE only takes effect when set before bind, which is why it comes first in
  // this chain.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      !setNonBlocking(s, true)) {
    // The code is captured before closesocket, which may change the last error.
    const std::error_code code = lastError();
    auto err = Error::FromSystem(code, "listen udp4 " + address.String() + ": bind");
    ::closesocket(s);
    return Fail(std::move(err));
  }
  return UDPSocket(static_cast<std::intptr_t>(s));
}

UDPSocket::~UDPSocket() {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
}

Result<UDPAddress> UDPSocket::LocalAddress() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(Error::FromSystem(lastError(), "getsockname"));
  }
  return fromSockaddr(sa);
}

TCPSocket& TCPSocket::operator=(TCPSocket&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = other.Release();
  }
  return *this;
}

TCPSocket::~TCPSocket() {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
}

Result<TCPSocket> DialTCP(const Context& ctx, std::string_view address,
                          std::chrono::steady_clock::duration timeout) {
  const std::string prefix = "dial tcp " + std::string(address);
  const std::optional<UDPAddress> endpoint = parseIPv4Endpoint(address);
  if (!endpoint) return Fail(prefix + ": invalid address");
  if (!sys::WinsockReady()) return Fail(Error::FromSystem(lastError(), prefix + ": WSAStartup"));

  if (auto err = ctx.Err()) return Fail(Error::Wrap(prefix, std::move(*err)));
  const Context bounded = ctx.WithTimeout(timeout);
  ContextWaker waker(bounded);
  // wakeSocket restores its failure code after its own closesocket, so lastError() here still
  // describes that failure.
  if (!waker.Ok()) return Fail(Error::FromSystem(lastError(), "socket"));

  // Overlapped: the relay's event loop runs the connection through a completion port.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(Error::FromSystem(lastError(), prefix + ": socket"));
  // The socket is owned from here on, so every early return below closes it.
  TCPSocket socket(static_cast<std::intptr_t>(s));
  // Nonblocking, so connect returns WSAEWOULDBLOCK instead of blocking past the context or the
  // timeout.
  if (!setNonBlocking(s, true)) return Fail(Error::FromSystem(lastError(), prefix + ": socket"));
  const sockaddr_in sa = toSockaddr(*endpoint);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      return Fail(Error::FromSystem(lastError(), prefix + ": connect"));
    }
    for (;;) {
      WSAPOLLFD fds[2] = {{s, POLLWRNORM, 0}, {waker.Socket(), POLLRDNORM, 0}};
      // An infinite timeout is used: the waker's datagram ends the wait when bounded ends, either
      // by its timeout or by ctx.
      if (::WSAPoll(fds, 2, -1) == SOCKET_ERROR) {
        return Fail(Error::FromSystem(lastError(), prefix + ": poll"));
      }
      // A failed connect also shows up in revents, so only SO_ERROR below decides success or
      // failure.
      if (fds[0].revents != 0) break;
      // ctx's own error is checked first so a cancelled caller sees that reason; the timeout
      // message is used only when bounded alone ended.
      if (auto err = ctx.Err()) return Fail(Error::Wrap(prefix, std::move(*err)));
      if (bounded.Done()) return Fail(prefix + ": i/o timeout");
    }
    int soError = 0;
    int len = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
      return Fail(Error::FromSystem(lastError(), prefix + ": connect"));
    }
    if (soError != 0) {
      // SO_ERROR here holds a Winsock code, so it is mapped the same way lastError() maps its
      // code.
      return Fail(Error::FromSystem(sys::WindowsErrorCode(static_cast<std::uint32_t>(soError)),
                                    prefix + ": connect"));
    }
  }
  // The socket goes back to blocking mode before the WebSocket client takes it; it stays
  // overlapped for the completion port.
  setNonBlocking(s, false);
  return socket;
}

}  // namespace quelmaris::tcprelay
