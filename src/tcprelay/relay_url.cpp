#include "tcprelay/relay_url.h"

#include <cctype>

#include "base/strings.h"

namespace quelmaris::tcprelay {
namespace {

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validHostByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"";
  return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Every "%" starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Escapes the bytes that may not appear raw in an HTTP request target.
std::string escapeTarget(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view unsafe = " \"<>\\^`{|}";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || unsafe.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Result<RelayURL> parseRelayURL(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return Fail("invalid URL escape");
    rest = rest.substr(0, hash);
  }

  RelayURL url;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Fail("missing protocol scheme");
    url.scheme = ToLowerASCII(rest.substr(0, i));
    rest = rest.substr(i + 1);
  }

  std::string_view query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }

  std::string_view path = rest;
  if (!url.scheme.empty() && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserInfo = true;
      authority = authority.substr(at + 1);
    }
    std::string_view hostname = authority;
    if (HasPrefix(authority, "[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      if (!validOptionalPort(authority.substr(close + 1))) return Fail("invalid port after host");
      hostname = authority.substr(1, close - 1);
      if (close + 1 < authority.size()) url.port = std::string(authority.substr(close + 2));
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!validOptionalPort(authority.substr(colon))) return Fail("invalid port after host");
      hostname = authority.substr(0, colon);
      url.port = std::string(authority.substr(colon + 1));
    }
    for (char c : hostname) {
      if (!validHostByte(static_cast<unsigned char>(c)) || c == '[' || c == ']') {
        return Fail("invalid character in host name");
      }
    }
    url.host = std::string(authority);
    url.hostname = std::string(hostname);
  }
  if (!validEscapes(path)) return Fail("invalid URL escape");
  url.requestURI = escapeTarget(path.empty() ? "/" : path);
  if (hasQuery) {
    url.requestURI += '?';
    url.requestURI += escapeTarget(query);
  }
  return url;
}

}  // namespace quelmaris::tcprelay
