#include "tcprelay/bypass_route_ip.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quelmaris::tcprelay {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<IPv4Address> parseDottedIPv4(std::string_view text) {
  IPv4Address out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    // A leading zero would read as octal elsewhere; such text is refused.
    if (text[i] == '0' && i + 1 < text.size() && isDigit(text[i + 1])) return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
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

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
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
    if (piece.empty() || piece.size() > 4 || filled + 2 > 16) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      int h = hexValue(c);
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
    std::size_t tail = filled - *gap;
    std::array<std::uint8_t, 16> moved{};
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

std::optional<IPv4Address> asIPv4(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return IPv4Address{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return IPv4Address{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<std::vector<std::uint8_t>> parseIPLiteral(std::string_view text) {
  if (auto v4 = parseDottedIPv4(text)) return std::vector<std::uint8_t>(v4->begin(), v4->end());
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  if (auto v6 = parseIPv6(text)) return std::vector<std::uint8_t>(v6->begin(), v6->end());
  return std::nullopt;
}

}  // namespace quelmaris::tcprelay
