#include "wireguard/ip_text.h"

#include <limits>

namespace quelmaris::wireguard {
namespace {

bool isIPv4(std::string_view s) {
  int value = 0;
  int digits = 0;
  int dots = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (dots == 3) return false;
      ++dots;
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 without zone: groups of one to four hex digits, at most one "::" standing for at least
// one zero group, an optional IPv4 part in the last 32 bits.
bool isIPv6(std::string_view s) {
  int filled = 0;  // bytes of the 16 accounted for
  bool ellipsis = false;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (filled < 16) {
    std::size_t off = 0;
    while (off < s.size() && hexValue(s[off]) >= 0) {
      if (off > 3) return false;
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if (!ellipsis && filled != 12) return false;
      if (filled + 4 > 16) return false;
      if (!isIPv4(s)) return false;
      s = {};
      filled += 4;
      break;
    }
    filled += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (filled < 16) return ellipsis;
  return !ellipsis;
}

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
    if (c == '%') return Family::None;
  }
  return Family::None;
}

}  // namespace

bool isIPAddress(std::string_view text, bool allowZone) {
  switch (guessFamily(text)) {
    case Family::IPv4:
      return isIPv4(text);
    case Family::IPv6: {
      auto percent = text.find('%');
      if (percent == std::string_view::npos) return isIPv6(text);
      if (!allowZone || !isSafeZone(text.substr(percent + 1))) return false;
      return isIPv6(text.substr(0, percent));
    }
    case Family::None:
      return false;
  }
  return false;
}

bool isIPPrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view address = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  if (!isIPAddress(address, false)) return false;
  const int width = guessFamily(address) == Family::IPv4 ? 32 : 128;
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  int value = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= width;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t openFrom = 0;   // no '[' may appear from here on
  std::size_t closeFrom = 0;  // no ']' may appear from here on
  if (text[0] == '[') {
    auto end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // "]" must be followed by the last colon
    host = text.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', openFrom) != std::string_view::npos) return std::nullopt;
  if (text.find(']', closeFrom) != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseUnsignedDecimal(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace quelmaris::wireguard
