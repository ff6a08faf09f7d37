/*
 * Strict syntax checks for the addresses, prefixes, endpoints and numbers of a tunnel
 * configuration; each only accepts or rejects. Address forms themselves are judged by
 * ParseIPLiteral, while this code adds zone handling, prefix-length rules, bracket placement, and
 * sign and overflow handling around it.
 */
#include "wireguard/ip_text.h"

#include <limits>

#include "base/net_text.h"
#include "base/strings.h"

namespace quelmaris::wireguard {
namespace {

// Bytes are read unsigned, so UTF-8 bytes above 0x7f pass; only an empty zone, control bytes, DEL
// and commas fail.
bool isSafeZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (unsigned char c : zone) {
    if (c < 0x20 || c == 0x7f || c == ',') return false;
  }
  return true;
}

// Which family the text is trying to be: the first '.', ':' or '%' decides.
enum class Family { IPv4, IPv6, None };

Family guessFamily(std::string_view s) {
  for (char c : s) {
    if (c == '.') return Family::IPv4;
    if (c == ':') return Family::IPv6;
    // A '%' before any '.' or ':' cannot follow an address, so the text is rejected.
    if (c == '%') return Family::None;
  }
  return Family::None;
}

}  // namespace

bool isIPAddress(std::string_view text, bool allowZone) {
  switch (guessFamily(text)) {
    case Family::IPv4:
      return ParseIPLiteral(text).has_value();
    case Family::IPv6: {
      // The zone is everything after the first '%': "fe80::1%eth0" checks "eth0", then parses
      // "fe80::1".
      auto percent = text.find('%');
      if (percent != std::string_view::npos) {
        if (!allowZone || !isSafeZone(text.substr(percent + 1))) return false;
        text = text.substr(0, percent);
      }
      return ParseIPLiteral(text).has_value();
    }
    case Family::None:
      return false;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

bool isIPPrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view address = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  const auto bytes = ParseIPLiteral(address);
  if (!bytes) return false;
  // For example, 4 bytes give 32 bits and 16 give 128.
  const auto width = static_cast<int>(bytes->size() * 8);
  // No more than three digits and no leading zero: "/08" fails, "/0" passes, and the value stays
  // below 1000, so it cannot overflow.
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  int value = 0;
  for (char c : bits) {
    if (!IsASCIIDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= width;
}

std::optional<HostPort> splitEndpoint(std::string_view text) {
  const auto split = SplitHostPort(text);
  if (!split) return std::nullopt;
  // Brackets stand only around the host, and only at the start.
  const bool bracketed = text.front() == '[';
  // For "[::1]:51820" the host is "::1", so the one allowed ']' is at index 4 and the search for
  // another starts at 5; unbracketed text may hold none.
  const std::size_t closeFrom = bracketed ? split->host.size() + 2 : 0;
  if (text.find('[', bracketed ? 1 : 0) != std::string_view::npos) return std::nullopt;
  if (text.find(']', closeFrom) != std::string_view::npos) return std::nullopt;
  return split;
}

std::optional<std::uint16_t> parseEndpointPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto significant = text.find_first_not_of('0');
  // All zeros is 0, which is no port; nothing at all is no number.
  if (significant == std::string_view::npos) return std::nullopt;
  // Leading zeros are stripped first, so "+00051820" reaches ParsePort as "51820".
  const auto port = ParsePort(text.substr(significant));
  // Below 1 with a minus sign, whatever the digits.
  if (!port || negative) return std::nullopt;
  return port;
}

std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (!IsASCIIDigit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: value * 10 + digit fits only while value <= (max - digit) / 10,
    // so "18446744073709551616" stops at its last digit.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  // A lone sign leaves empty text, which parseUnsignedDecimal rejects.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseUnsignedDecimal(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: a magnitude of 2^63 maps straight to the minimum,
    // since negating it as int64 would overflow.
    if (*magnitude > kMax + 1) return std::nullopt;
    if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace quelmaris::wireguard
