/*
 * Winsock has no batch call, so receiving and sending loop over recvfrom and sendto one datagram
 * at a time. Each stops at WSAEWOULDBLOCK and returns how many datagrams were handled. Any other
 * error fails the whole call, even after some datagrams were already moved.
 */
#include <winsock2.h>
#include <ws2tcpip.h>


#include "sys/windows_error.h"
#include "tcprelay/datagram_batch.h"
#include "tcprelay/socket_address.h"

namespace quelmaris::tcprelay {
namespace {

// Reads the thread's last Winsock error as a portable error code.
std::error_code lastError() {
  return sys::WindowsErrorCode(static_cast<std::uint32_t>(::WSAGetLastError()));
}

// The relay's socket is non-blocking (its binding made it so), so these calls never wait.
SOCKET asSocket(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Result<std::size_t> receiveWaitingDatagrams(std::intptr_t socket,
                                            std::span<InboundDatagram> slots) {
  std::size_t got = 0;
  for (auto& slot : slots) {
    sockaddr_in source{};
    // This is both input and output: recvfrom writes the actual source length back.
    int length = sizeof source;
    const int n = ::recvfrom(asSocket(socket), reinterpret_cast<char*>(slot.buffer.data()),
                             static_cast<int>(slot.buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) {
      // The socket's queue is empty, so the slots filled so far are the result.
      if (::WSAGetLastError() == WSAEWOULDBLOCK) break;
      return Fail(Error::FromSystem(lastError(), "read udp"));
    }
    slot.length = static_cast<std::size_t>(n);
    slot.from = fromSockaddr(source);
    ++got;
  }
  return got;
}

Result<std::size_t> sendDatagramsNow(std::intptr_t socket,
                                     std::span<const OutboundDatagram> datagrams) {
  std::size_t sent = 0;
  for (const auto& datagram : datagrams) {
    const sockaddr_in target = toSockaddr(datagram.to);
    const int n = ::sendto(asSocket(socket), reinterpret_cast<const char*>(datagram.payload.data()),
                           static_cast<int>(datagram.payload.size()), 0,
                           reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (n < 0) {
      // The send buffer is full; the remaining datagrams are left for the caller.
      if (::WSAGetLastError() == WSAEWOULDBLOCK) break;
      return Fail(Error::FromSystem(lastError(), "write udp " + datagram.to.String()));
    }
    ++sent;
  }
  return sent;
}

}  // namespace quelmaris::tcprelay
