#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

// The IPv4 address held in 4 bytes, or in 16 bytes as an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d); nullopt for anything else.
std::optional<IPv4Address> asIPv4(std::span<const std::uint8_t> ip);

}  // namespace quelmaris::tcprelay
