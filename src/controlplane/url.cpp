#include "controlplane/url.h"

#include <cstdint>

namespace quelmaris::controlplane {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as they are; percent escapes are allowed only for non-ASCII
// bytes, so an escape can never smuggle in a delimiter.
bool validHostBytes(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) continue;
    if (c == '%') {
      if (i + 2 >= host.size()) return false;
      const int hi = hexValue(host[i + 1]);
      const int lo = hexValue(host[i + 2]);
      if (hi < 8 || lo < 0) return false;
      i += 2;
      continue;
    }
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
      case '-':
      case '_':
      case '.':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validHostBytes(host);
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  ParsedURL url;
  std::string_view rest = text;

  // A scheme is letters first, then letters, digits, "+", "-" or ".", ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      url.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

std::string HostWithoutPort(std::string_view hostport) {
  std::string_view host = hostport;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    bool digits = true;
    for (char c : host.substr(colon + 1)) digits = digits && isDigit(c);
    if (digits) host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    const bool keep = isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
                      c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace quelmaris::controlplane
