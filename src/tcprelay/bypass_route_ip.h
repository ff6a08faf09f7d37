#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

// The IPv4 address held in 4 bytes, or in 16 bytes as an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d); nullopt for anything else.
std::optional<IPv4Address> asIPv4(std::span<const std::uint8_t> ip);

// An IP address literal as bytes: 4 for dotted-decimal IPv4 (four parts of 0..255 without
// leading zeros), 16 for IPv6 in any standard form (also with an embedded IPv4 part, without a
// zone). nullopt for anything else, host names included.
std::optional<std::vector<std::uint8_t>> parseIPLiteral(std::string_view text);

}  // namespace quelmaris::tcprelay
