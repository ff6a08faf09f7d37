#include <winsock2.h>
#include <ws2tcpip.h>

#include "sys/address_lookup.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"
#include "sys/winsock.h"

namespace quelmaris::sys {

Result<std::vector<std::vector<std::uint8_t>>> LookupAddresses(const std::string& host) {
  if (!WinsockReady()) return Fail("lookup " + host + ": Winsock unavailable");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  ADDRINFOW* list = nullptr;
  // The wide form: the narrow one would read a non-ASCII name in the ANSI code page.
  int rc = ::GetAddrInfoW(Widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const bool noSuchHost = rc == EAI_NONAME || rc == EAI_NODATA;
    return Fail("lookup " + host + ": " +
                (noSuchHost ? "no such host" : WindowsMessage(static_cast<std::uint32_t>(rc))));
  }
  std::vector<std::vector<std::uint8_t>> addresses;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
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
  ::FreeAddrInfoW(list);
  return addresses;
}

}  // namespace quelmaris::sys
