#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

struct InboundDatagram {
  std::span<std::uint8_t> buffer;  // room for the largest datagram
  std::size_t length = 0;
  UDPAddress from;
};

struct OutboundDatagram {
  std::span<const std::uint8_t> payload;
  UDPAddress to;
};

// Receives the datagrams that have already arrived on the UDP socket `socket`, without waiting,
// into `slots` in order (as many system calls as the platform needs: one on Linux). Returns how
// many; 0 when none was waiting.
Result<std::size_t> receiveWaitingDatagrams(std::intptr_t socket, std::span<InboundDatagram> slots);

// Sends `datagrams` in order without waiting (one system call on Linux). Returns how many went
// out: fewer than given when the socket's send buffer is full.
Result<std::size_t> sendDatagramsNow(std::intptr_t socket,
                                     std::span<const OutboundDatagram> datagrams);

}  // namespace quelmaris::tcprelay
