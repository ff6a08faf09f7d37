#include <winsock2.h>
#include <ws2tcpip.h>

#include "sys/address_list.h"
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
  auto addresses = AddressBytes(list);
  ::FreeAddrInfoW(list);
  return addresses;
}

}  // namespace quelmaris::sys
