/*
 * POSIX implementation of the relay's sockets. UDPSocket::Bind opens a nonblocking, close-on-exec
 * datagram socket with enlarged buffers. DialTCP starts a nonblocking TCP connect and waits in
 * poll() on both the socket and a ContextWaker pipe, so cancellation or the timeout ends the wait
 * at once without a polling timer; it then returns the socket switched back to blocking mode.
 * ContextWaker runs one thread per dial that blocks on a child context and writes one byte to the
 * pipe when that context ends. Its destructor cancels the child first, so the thread always exits
 * before the pipe is closed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "tcprelay/relay_socket.h"
#include "tcprelay/socket_address.h"

namespace quelmaris::tcprelay {
namespace {

// Reads errno at the moment of the call, so callers take it before any other system call can
// overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Socket buffers of the relay's UDP socket. The default (about 200 KiB, some 90 full-size
// datagrams) overflows within milliseconds whenever the relay's thread is not scheduled at once
// on a busy machine, and WireGuard then loses whole bursts; the kernel may grant less.
constexpr int kUDPBufferBytes = 4 << 20;

// Resetting fd to -1 makes a second call harmless instead of closing a descriptor number the
// system may have reused.
void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes one byte to `fd` when `ctx` ends or Stop() is called, so a poll() can wait on a
// context without waking up on a timer.
class ContextWaker {
 public:
  // The child from WithCancel lets the destructor end the thread's Wait() even while ctx is still
  // live.
  explicit ContextWaker(const Context& ctx) : watch_(ctx.WithCancel()) {
    int fds[2];
    // Nonblocking, so the thread's single write cannot stall. If pipe2 fails, read_ stays -1, no
    // thread starts, and Ok() reports the failure.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      thread_ = std::thread([this] {
        watch_.Wait();
        char byte = 1;
        (void)!::write(write_, &byte, 1);
      });
    }
  }
  // Cancel comes before join; otherwise join would wait until ctx itself ended.
  ~ContextWaker() {
    watch_.Cancel();
    if (thread_.joinable()) thread_.join();
    closeFd(read_);
    closeFd(write_);
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  bool Ok() const { return read_ >= 0; }
  int Fd() const { return read_; }

 private:
  Context watch_;
  int read_ = -1;
  int write_ = -1;
  std::thread thread_;
};

}  // namespace

Result<UDPSocket> UDPSocket::Bind(const UDPAddress& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromSystem(lastError(), "socket"));
  // Best effort: a smaller buffer only means earlier drops under load.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUDPBufferBytes, sizeof kUDPBufferBytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUDPBufferBytes, sizeof kUDPBufferBytes);
  sockaddr_in sa = toSockaddr(address);
  // The error is built before close(), since close() could change errno.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    auto err = Error::FromSystem(lastError(), "listen udp4 " + address.String() + ": bind");
    ::close(fd);
    return Fail(std::move(err));
  }
  return UDPSocket(fd);
}

UDPSocket::~UDPSocket() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Result<UDPAddress> UDPSocket::LocalAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(Error::FromSystem(lastError(), "getsockname"));
  }
  return fromSockaddr(sa);
}

TCPSocket& TCPSocket::operator=(TCPSocket&& other) noexcept {
  if (this != &other) {
    // Closes the socket this object holds before taking over the other's, so no descriptor leaks.
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = other.Release();
  }
  return *this;
}

TCPSocket::~TCPSocket() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Result<TCPSocket> DialTCP(const Context& ctx, std::string_view address,
                          std::chrono::steady_clock::duration timeout) {
  const std::string prefix = "dial tcp " + std::string(address);
  const std::optional<UDPAddress> endpoint = parseIPv4Endpoint(address);
  if (!endpoint) return Fail(prefix + ": invalid address");

  // An already-ended ctx fails here, before a pipe and a thread are created for nothing.
  if (auto err = ctx.Err()) return Fail(Error::Wrap(prefix, std::move(*err)));
  const Context bounded = ctx.WithTimeout(timeout);
  ContextWaker waker(bounded);
  if (!waker.Ok()) return Fail(Error::FromSystem(lastError(), "pipe"));

  TCPSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) return Fail(Error::FromSystem(lastError(), prefix + ": socket"));
  const int fd = static_cast<int>(socket.Handle());
  const sockaddr_in sa = toSockaddr(*endpoint);
  // A nonblocking connect normally returns EINPROGRESS; an immediate success skips the wait
  // entirely.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return Fail(Error::FromSystem(lastError(), prefix + ": connect"));
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {waker.Fd(), POLLIN, 0}};
      // An infinite timeout is used: the waker's pipe becomes readable when bounded ends, either
      // by its timeout or by ctx.
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(Error::FromSystem(lastError(), prefix + ": poll"));
      // Any event on the socket, including POLLERR or POLLHUP, ends the wait, and SO_ERROR below
      // tells success from failure.
      if (fds[0].revents != 0) break;
      // ctx's own error is checked first so a cancelled caller sees that reason; the timeout
      // message is used only when bounded alone ended.
      if (auto err = ctx.Err()) return Fail(Error::Wrap(prefix, std::move(*err)));
      if (bounded.Done()) return Fail(prefix + ": i/o timeout");
    }
    // SO_ERROR holds the outcome of the connect, for example ECONNREFUSED; 0 means connected.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      return Fail(Error::FromSystem(lastError(), prefix + ": connect"));
    }
    if (soError != 0) {
      return Fail(Error::FromSystem({soError, std::generic_category()}, prefix + ": connect"));
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The socket goes back to blocking mode for its new owner; if F_GETFL fails, the socket is left
  // nonblocking.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

}  // namespace quelmaris::tcprelay
