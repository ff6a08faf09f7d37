/*
 * Gives the benchmark two ways to send a message and get one back. The first is a connected UDP
 * socket to a port on 127.0.0.1. The second is a TLS baseline in which the same object runs both
 * ends: a client connection, and an echo server over loopback TCP on its own thread. TLS messages
 * carry a two-byte big-endian length prefix. writeMessage writes it and readAll reads it back, on
 * both the client and the server side.
 */
#include "bench_transports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quelmaris::bench {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool readable(int fd, int waitMillis) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, waitMillis) == 1;
}

// Reads exactly `size` bytes; with `waitMillis` >= 0 gives up when no byte comes in that time.
bool readAll(SSL* ssl, int fd, std::uint8_t* data, std::size_t size, int waitMillis) {
  std::size_t done = 0;
  while (done < size) {
    // Bytes OpenSSL has already decrypted sit in its own buffer and never make the socket
    // readable. So poll is consulted only when SSL_pending reports none; otherwise a wait could
    // time out with data already in hand.
    if (waitMillis >= 0 && SSL_pending(ssl) == 0 && !readable(fd, waitMillis)) return false;
    int n = SSL_read(ssl, data + done, static_cast<int>(size - done));
    // A closed connection or a TLS error ends the read, leaving only the bytes read so far in
    // `data`.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeMessage(SSL* ssl, std::vector<std::uint8_t>& frame, const std::uint8_t* data,
                  std::size_t size) {
  // The prefix and body go out in one SSL_write so they share a TLS record, and the caller reuses
  // `frame` so steady sends do not allocate. The prefix holds sizes up to 65535: 1300 bytes
  // becomes 0x05 0x14.
  frame.resize(2 + size);
  frame[0] = static_cast<std::uint8_t>(size >> 8);
  frame[1] = static_cast<std::uint8_t>(size);
  std::memcpy(frame.data() + 2, data, size);
  return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) ==
         static_cast<int>(frame.size());
}

}  // namespace

UdpTransport::UdpTransport(const std::string& target) : buffer_(65536) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto colon = target.rfind(':');
  // Only the port after the last colon is read, and the socket always connects to 127.0.0.1.
  // Connecting lets send and recv run without addresses and makes the kernel accept datagrams only
  // from that peer.
  sockaddr_in sa = loopback(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("udp connect");
  }
  // 4 << 20 asks for a 4 MiB receive buffer, so a burst of replies can queue up while the caller
  // is busy.
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpTransport::~UdpTransport() { ::close(fd_); }

void UdpTransport::Send(std::span<const std::uint8_t> payload) {
  (void)!::send(fd_, payload.data(), payload.size(), 0);
}

bool UdpTransport::Receive(std::vector<std::uint8_t>& reply, int waitMillis) {
  // One recv returns one whole datagram; a zero-length datagram gives an empty reply and true.
  if (!readable(fd_, waitMillis)) return false;
  auto n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
  if (n < 0) return false;
  reply.assign(buffer_.begin(), buffer_.begin() + n);
  return true;
}

TlsTransport::TlsTransport(const testsupport::TestCA& ca) {
  serverCtx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(serverCtx_, ca.Leaf().certFile.c_str());
  SSL_CTX_use_PrivateKey_file(serverCtx_, ca.Leaf().keyFile.c_str(), SSL_FILETYPE_PEM);
  clientCtx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(clientCtx_, ca.CACertFile().c_str(), nullptr);
  SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_PEER, nullptr);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname writes it back into `sa`, which the
  // client then connects to.
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("tcp listen");
  }
  // The server thread must be running before SSL_connect, which waits for the server's handshake
  // flight; listen already queues the TCP connect itself.
  server_ = std::thread([this] { serve(); });

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("tcp connect");
  }
  noDelay(fd_);
  ssl_ = SSL_new(clientCtx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  // SNI names localhost, and SSL_set1_host makes verification fail unless the leaf certificate is
  // for localhost.
  SSL_set1_host(ssl_, "localhost");
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("tls connect");
}

// Order matters here. SSL_shutdown and shutdown(SHUT_RDWR) make the server's next read fail, which
// ends serve()'s loop so that join can return. The contexts are freed only after both SSL objects
// are gone.
TlsTransport::~TlsTransport() {
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  server_.join();
  ::close(listener_);
  SSL_CTX_free(clientCtx_);
  SSL_CTX_free(serverCtx_);
}

void TlsTransport::Send(std::span<const std::uint8_t> payload) {
  writeMessage(ssl_, frame_, payload.data(), payload.size());
}

bool TlsTransport::Receive(std::vector<std::uint8_t>& reply, int /*waitMillis*/) {
  // TCP loses nothing, so the baseline reads without the poll() a UDP receive needs: the
  // baseline must not be made slower than it is.
  std::uint8_t header[2];
  if (!readAll(ssl_, fd_, header, 2, -1)) return false;
  reply.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
  return readAll(ssl_, fd_, reply.data(), reply.size(), -1);
}

void TlsTransport::serve() {
  // Accepts exactly one connection, the constructor's client, then echoes each length-prefixed
  // message back until a read or write fails.
  int fd = ::accept(listener_, nullptr, nullptr);
  if (fd < 0) return;
  noDelay(fd);
  SSL* ssl = SSL_new(serverCtx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> frame;
    std::uint8_t header[2];
    while (readAll(ssl, fd, header, 2, -1)) {
      payload.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
      if (!readAll(ssl, fd, payload.data(), payload.size(), -1)) break;
      if (!writeMessage(ssl, frame, payload.data(), payload.size())) break;
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace quelmaris::bench
