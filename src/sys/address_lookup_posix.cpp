/*
 * Resolves a host with getaddrinfo and copies the answer's address bytes out before freeing the
 * list.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sys/address_list.h"
#include "sys/address_lookup.h"

namespace quelmaris::sys {

Result<std::vector<std::vector<std::uint8_t>>> LookupAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Both codes mean the name has no address, so they share one message instead of the resolver's
    // text.
    const bool noSuchHost = rc == EAI_NONAME || rc == EAI_NODATA;
    return Fail("lookup " + host + ": " + (noSuchHost ? "no such host" : ::gai_strerror(rc)));
  }
  auto addresses = AddressBytes(list);
  ::freeaddrinfo(list);
  return addresses;
}

}  // namespace quelmaris::sys
