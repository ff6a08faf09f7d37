/*
 * Platform-neutral address helpers for the relay: a strict numeric IPv4 endpoint parser, a
 * host:port resolver that uses the system resolver, dotted-decimal formatting, and a marker for
 * errors on connections this process closed. Both the parser and the resolver keep only four-byte
 * addresses, so IPv6 literals are rejected and IPv6 lookup results are skipped. IsClosedConnection
 * recognises the marker by its bad-file-descriptor code alone.
 */
#include "tcprelay/relay_socket.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/net_text.h"
#include "sys/address_lookup.h"

namespace quelmaris::tcprelay {

std::optional<UDPAddress> parseIPv4Endpoint(std::string_view text) {
  const auto split = SplitHostPort(text);
  if (!split) return std::nullopt;
  const auto port = ParsePort(split->port);
  const auto ip = ParseIPLiteral(split->host);
  // An IPv6 literal parses but has 16 bytes, so it is rejected here just like a host name, which
  // yields no literal at all.
  if (!port || !ip || ip->size() != 4) return std::nullopt;
  UDPAddress endpoint;
  std::copy(ip->begin(), ip->end(), endpoint.ip.begin());
  endpoint.port = *port;
  return endpoint;
}

Result<UDPAddress> resolveUDPAddress(std::string_view hostPort) {
  const auto split = SplitHostPort(hostPort);
  if (!split) return Fail("address " + std::string(hostPort) + ": missing port in address");
  const std::string host(split->host);
  // No port means any port, as port 0.
  const auto port = split->port.empty() ? std::optional<std::uint16_t>(0) : ParsePort(split->port);
  if (!port) return Fail("address " + std::string(hostPort) + ": invalid port");
  UDPAddress address;
  address.port = *port;
  // Without a host the address is the wildcard, which is never loopback.
  if (host.empty()) return address;
  auto found = sys::LookupAddresses(host);
  if (!found) return Fail(std::move(found.error()));
  // Takes the first four-byte result in resolver order; for example, a lookup returning one IPv6
  // address and then one IPv4 address yields the IPv4 one.
  for (const auto& ip : *found) {
    if (ip.size() == address.ip.size()) {
      std::copy(ip.begin(), ip.end(), address.ip.begin());
      return address;
    }
  }
  return Fail("lookup " + host + ": no suitable address");
}

std::string FormatIPv4(const IPv4Address& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool IsLoopback(const IPv4Address& ip) { return ip[0] == 127; }

std::string UDPAddress::String() const { return FormatIPv4(ip) + ":" + std::to_string(port); }

Error closedConnectionError() {
  return Error::FromSystem(std::make_error_code(std::errc::bad_file_descriptor),
                           "use of closed network connection");
}

// Compares only the code, so any error carrying bad_file_descriptor matches, whatever its message.
bool IsClosedConnection(const Error& error) {
  return error.Code() == std::errc::bad_file_descriptor;
}

}  // namespace quelmaris::tcprelay
