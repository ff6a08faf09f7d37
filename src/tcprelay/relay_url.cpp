/*
 * Parses an absolute URL into the parts the relay's WebSocket client uses. It rejects control
 * bytes, bad percent escapes in the fragment or path, and a missing scheme. Host and port are
 * split out only when there is a scheme. The request target is then built by escaping the bytes an
 * HTTP request target may not carry raw.
 */
#include "tcprelay/relay_url.h"

#include "base/net_text.h"
#include "base/strings.h"

namespace quelmaris::tcprelay {
namespace {

// The bytes that may not appear raw in an HTTP request target.
bool escapeInTarget(unsigned char c) {
  static constexpr std::string_view unsafe = " \"<>\\^`{|}";
  // Every byte from 0x80 up is escaped, so each byte of a UTF-8 sequence becomes its own %XX,
  // along with space and the listed punctuation.
  return c >= 0x80 || unsafe.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<RelayURL> parseRelayURL(std::string_view text) {
  if (HasURLControlBytes(text)) return Fail("net/url: invalid control character in URL");
  const URLParts parts = SplitURL(text);
  if (!HasValidPercentEscapes(parts.fragment)) return Fail("invalid URL escape");
  if (parts.emptyScheme) return Fail("missing protocol scheme");

  RelayURL url;
  url.scheme = ToLowerASCII(parts.scheme);
  std::string_view path = parts.rest;
  // Without a scheme, "//" starts a path rather than an authority.
  const auto authority = url.scheme.empty() ? std::nullopt : SplitAuthority(parts.rest);
  if (authority) {
    path = authority->path;
    url.hasUserInfo = authority->hasUserinfo;
    const std::string_view hostPort = authority->hostPort;
    const auto split = SplitHostOptionalPort(hostPort);
    if (!split) {
      // Only a '[' with no ']' anywhere, as in "[::1:80", gets its own message; every other split
      // failure is reported as a bad port.
      const bool unclosed = hostPort.starts_with('[') && hostPort.find(']') == std::string::npos;
      return Fail(unclosed ? "missing ']' in host" : "invalid port after host");
    }
    const std::string_view hostname = split->host;
    url.port = std::string(split->port);
    // No percent escapes at all, and brackets only around an IPv6 literal.
    for (char c : hostname) {
      if (!IsURLHostByte(static_cast<unsigned char>(c)) || c == '[' || c == ']') {
        return Fail("invalid character in host name");
      }
    }
    // host keeps brackets and port as written, e.g. "[::1]:8080", while hostname is "::1".
    url.host = std::string(hostPort);
    url.hostname = std::string(hostname);
  }
  if (!HasValidPercentEscapes(path)) return Fail("invalid URL escape");
  url.requestURI = PercentEscape(path.empty() ? "/" : path, escapeInTarget);
  if (parts.hasQuery) {
    url.requestURI += '?';
    url.requestURI += PercentEscape(parts.query, escapeInTarget);
  }
  return url;
}

}  // namespace quelmaris::tcprelay
