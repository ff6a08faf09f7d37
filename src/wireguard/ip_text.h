#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/net_text.h"

namespace quelmaris::wireguard {

// Strict readers of the address texts found in a tunnel configuration. They only answer whether
// a text is well formed; the text itself is what gets written.

// Dotted-decimal IPv4 (four parts of 0..255, no leading zeros) or any standard IPv6 text form,
// also with an embedded IPv4 part. An IPv6 zone ("%" and a name) is accepted only with
// `allowZone`, and never one holding control characters or commas, which would break the
// configuration line it is written into.
bool isIPAddress(std::string_view text, bool allowZone);

// An address without zone, "/", and a prefix length within the family's width, in decimal
// without sign or leading zeros. Host bits beyond the length are allowed.
bool isIPPrefix(std::string_view text);

// Splits a peer's endpoint, "host:port", at the last colon; an IPv6 host must stand in brackets
// directly followed by that colon, and no other bracket may appear. Empty host and port parts
// are left for the caller to judge.
std::optional<HostPort> splitEndpoint(std::string_view text);

// An endpoint's port as a tunnel configuration may write it: an optional "+" or "-", then any
// number of leading zeros before a port number of 1..65535. nullopt for anything else, 0 and
// every negative value included.
std::optional<std::uint16_t> parseEndpointPort(std::string_view text);

// A decimal integer with an optional leading sign and any leading zeros; nullopt when empty,
// malformed or out of the 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// Decimal digits only (no sign), leading zeros allowed; nullopt when malformed or above 2^64-1.
std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text);

}  // namespace quelmaris::wireguard
