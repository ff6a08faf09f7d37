/*
 * Extracts an IPv4 address from raw address bytes, accepting plain four-byte addresses and
 * IPv4-mapped sixteen-byte ones.
 */
#include "tcprelay/bypass_route_ip.h"

#include <cstddef>

namespace quelmaris::tcprelay {

std::optional<IPv4Address> asIPv4(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return IPv4Address{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  // The mapped form needs ten zero bytes, then 0xff 0xff.
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return IPv4Address{ip[12], ip[13], ip[14], ip[15]};
}

}  // namespace quelmaris::tcprelay
