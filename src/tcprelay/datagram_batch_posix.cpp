/*
 * Moves batches of UDP datagrams with recvmmsg and sendmmsg, never blocking. Each call builds
 * parallel stack arrays of message headers, single-buffer iovecs and IPv4 socket addresses, at
 * most 64 entries. Receiving fills the caller's slots in one call and reports a would-block as
 * zero datagrams. Sending loops over chunks of 64 until everything is out or the send buffer is
 * full.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "tcprelay/datagram_batch.h"
#include "tcprelay/socket_address.h"

namespace quelmaris::tcprelay {
namespace {

// Datagrams per system call; the callers' batches are no larger.
constexpr std::size_t kMost = 64;

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

Result<std::size_t> receiveWaitingDatagrams(std::intptr_t socket,
                                            std::span<InboundDatagram> slots) {
  // Slots beyond 64 are left untouched; the count returned tells the caller how many were filled.
  const std::size_t count = std::min(slots.size(), kMost);
  std::array<mmsghdr, kMost> headers{};
  std::array<iovec, kMost> vectors{};
  std::array<sockaddr_in, kMost> sources{};
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &sources[i];
    headers[i].msg_hdr.msg_namelen = sizeof sources[i];
  }
  int got;
  // Retried when a signal interrupts the call before any datagram is taken.
  do {
    got = ::recvmmsg(static_cast<int>(socket), headers.data(), static_cast<unsigned>(count),
                     MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // An empty queue under MSG_DONTWAIT yields EAGAIN, which is reported as zero datagrams rather
    // than as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(Error::FromSystem(lastError(), "read udp"));
  }
  for (int i = 0; i < got; ++i) {
    slots[i].length = headers[i].msg_len;
    slots[i].from = fromSockaddr(sources[i]);
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> sendDatagramsNow(std::intptr_t socket,
                                     std::span<const OutboundDatagram> datagrams) {
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const std::size_t count = std::min(datagrams.size() - done, kMost);
    std::array<mmsghdr, kMost> headers{};
    std::array<iovec, kMost> vectors{};
    std::array<sockaddr_in, kMost> targets{};
    for (std::size_t i = 0; i < count; ++i) {
      const auto& datagram = datagrams[done + i];
      // sendmmsg takes a non-const iovec, but the payload is only read.
      vectors[i] = {const_cast<std::uint8_t*>(datagram.payload.data()), datagram.payload.size()};
      targets[i] = toSockaddr(datagram.to);
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &targets[i];
      headers[i].msg_hdr.msg_namelen = sizeof targets[i];
    }
    const int sent = ::sendmmsg(static_cast<int>(socket), headers.data(),
                                static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A full send buffer ends the batch; done counts the datagrams already accepted, possibly 0.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
      return Fail(Error::FromSystem(lastError(), "write udp " + datagrams[done].to.String()));
    }
    done += static_cast<std::size_t>(sent);
    // A short count means the datagram after the last one sent failed: the next call reports
    // why, or that the buffer is full.
  }
  return done;
}

}  // namespace quelmaris::tcprelay
