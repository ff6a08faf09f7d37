/*
 * Splits URLs into their parts and parses host names, ports and IP literals, plus percent-escaping
 * helpers. SplitURL peels off scheme, fragment and query; SplitAuthority cuts what is left in rest
 * into userinfo, host and port, and path; SplitHostPort or SplitHostOptionalPort separate host
 * from port; ParsePort and ParseIPLiteral turn those pieces into a number and address bytes. The
 * IPv4 reader serves both on its own and as the dotted tail of an IPv6 address.
 */
#include "base/net_text.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/strings.h"

namespace quelmaris {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

std::optional<IPv4Bytes> parseDottedIPv4(std::string_view text) {
  IPv4Bytes out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= text.size() || !IsASCIIDigit(text[i])) return std::nullopt;
    // A leading zero would read as octal elsewhere; such text is refused.
    if (text[i] == '0' && i + 1 < text.size() && IsASCIIDigit(text[i + 1])) return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && IsASCIIDigit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked after each digit, so a long run fails at its fourth digit instead of growing
      // value.
      if (++digits > 3 || value > 255) return std::nullopt;
      ++i;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

// Reads groups of one to four hex digits split by single colons, with at most one "::" and an
// optional dotted IPv4 tail. Groups are written left to right; after a "::", the groups that
// follow are moved to the end and the gap stays zero. In "fe80::1", fe80 fills bytes 0 and 1, the
// gap is at 2, and 1 fills bytes 2 and 3, which then move to 14 and 15.
std::optional<IPv6Bytes> parseIPv6(std::string_view text) {
  IPv6Bytes out{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
    // "::" alone is the all-zero address.
    if (i == text.size()) return out;
  }
  while (i < text.size()) {
    // An embedded IPv4 part ends the text and fills the last four bytes.
    std::size_t end = text.find(':', i);
    std::string_view piece = text.substr(i, end == std::string_view::npos ? text.npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      auto v4 = parseDottedIPv4(piece);
      if (!v4 || filled + 4 > 16) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      i = text.size();
      break;
    }
    // An empty piece means a stray colon, as in ":1" or "1:::2"; a fifth hex digit or a
    // seventeenth byte also fails.
    if (piece.empty() || piece.size() > 4 || filled + 2 > 16) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      int h = HexDigitValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xff);
    if (end == std::string_view::npos) {
      i = text.size();
      break;
    }
    i = end + 1;
    // A colon straight after a separator makes "::"; a second "::" fails.
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;
      gap = filled;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap) {
    if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
    // tail counts the bytes written after the gap; they go to the last tail bytes, and the bytes
    // between stay zero.
    std::size_t tail = filled - *gap;
    IPv6Bytes moved{};
    std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*gap), moved.begin());
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(*gap),
              out.begin() + static_cast<std::ptrdiff_t>(filled),
              moved.begin() + static_cast<std::ptrdiff_t>(16 - tail));
    return moved;
  }
  if (filled != 16) return std::nullopt;
  return out;
}

}  // namespace

// -1 marks a byte that is not a hex digit; callers test for a negative value.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte for which escape returns true becomes '%' and two upper-case hex digits, so a space
// becomes "%20"; a multibyte character is escaped byte by byte.
std::string PercentEscape(std::string_view text, bool (*escape)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!escape(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// Each '%' needs two hex digits after it: "%41" passes, while "%4", "%zz" and a trailing "%" fail.
// Text without '%' passes.
bool HasValidPercentEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Bytes from 0x80 up pass, so non-ASCII host names are kept as they are; ':' and the brackets let
// a port and an IPv6 literal through.
bool IsURLHostByte(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || IsASCIIDigit(static_cast<char>(c))) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// A lone ":" passes too, since all_of over no digits is true.
bool IsOptionalPort(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() != ':') return false;
  return std::all_of(text.begin() + 1, text.end(), IsASCIIDigit);
}

bool HasURLControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

URLParts SplitURL(std::string_view text) {
  URLParts url;
  std::string_view rest = text;
  std::size_t i = 0;
  while (i < rest.size() &&
         (isAlpha(rest[i]) || (i > 0 && (IsASCIIDigit(rest[i]) || rest[i] == '+' ||
                                         rest[i] == '-' || rest[i] == '.')))) {
    ++i;
  }
  // Any such prefix counts, so "localhost:8080" gives scheme "localhost" and rest "8080".
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) {
      // The colon stays at the start of rest.
      url.emptyScheme = true;
    } else {
      url.scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  url.rest = rest;
  return url;
}

// The authority ends at the first '/', which starts the path, and userinfo ends at the last '@':
// "//a@b@h:1/x" gives userinfo "a@b", host and port "h:1", and path "/x".
std::optional<URLAuthority> SplitAuthority(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  URLAuthority out;
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUserinfo = true;
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.hostPort = authority;
  return out;
}

// A port is required: "[::1]:443" gives host "::1" and port "443", while "[::1]", "h" and an
// unbracketed "::1:443" fail. The port is not checked for digits, and "h:" gives an empty port.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string_view port = text.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return HostPort{text.substr(1, close - 1), port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

// The port may be missing but must be digits when given: "h" and "[::1]" give an empty port, and
// "h:x" fails. Unbracketed text splits at the last colon, so "a:b:80" gives host "a:b".
std::optional<HostPort> SplitHostOptionalPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || !IsOptionalPort(text.substr(close + 1))) {
      return std::nullopt;
    }
    const std::string_view port = close + 1 < text.size() ? text.substr(close + 2) : "";
    return HostPort{text.substr(1, close - 1), port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPort{text, {}};
  if (!IsOptionalPort(text.substr(colon))) return std::nullopt;
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Refusing more than five characters before the loop keeps value from overflowing; leading zeros
  // pass, so "00080" reads 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!IsASCIIDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::vector<std::uint8_t>> ParseIPLiteral(std::string_view text) {
  if (auto v4 = parseDottedIPv4(text)) return std::vector<std::uint8_t>(v4->begin(), v4->end());
  // Text without a colon cannot be IPv6.
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  if (auto v6 = parseIPv6(text)) return std::vector<std::uint8_t>(v6->begin(), v6->end());
  return std::nullopt;
}

}  // namespace quelmaris
