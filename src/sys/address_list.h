#pragma once

// The one reading of a resolver's answer for both platforms. Included after the platform's
// socket headers (netdb.h, winsock2.h), which declare the types and constants it uses.

#include <cstdint>
#include <vector>

namespace quelmaris::sys {

// The IPv4 (4 bytes) and IPv6 (16 bytes) addresses of a getaddrinfo-style list, in its order;
// entries of other families are passed over.
template <class AddressInfo>
std::vector<std::vector<std::uint8_t>> AddressBytes(const AddressInfo* list) {
  std::vector<std::vector<std::uint8_t>> addresses;
  for (const AddressInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      addresses.emplace_back(bytes, bytes + 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      addresses.emplace_back(bytes, bytes + 16);
    }
  }
  return addresses;
}

}  // namespace quelmaris::sys
