/*
 * Splits absolute URLs into parts without percent-decoding, checks their host bytes, and escapes
 * single path segments. ParseURL rejects control bytes and an empty scheme before it splits off
 * the authority. It then validates the host and port before storing them.
 */
#include "controlplane/url.h"

#include "base/net_text.h"
#include "base/strings.h"

namespace quelmaris::controlplane {
namespace {

// Percent escapes are allowed only for non-ASCII bytes, so an escape can never smuggle in a
// delimiter.
bool validHostBytes(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // A '%' needs two more characters after it; for "%4" at the end of the host, i + 2 equals
      // the size and the host is rejected.
      if (i + 2 >= host.size()) return false;
      const int hi = HexDigitValue(host[i + 1]);
      const int lo = HexDigitValue(host[i + 2]);
      // A first hex digit of at least 8 means a byte of 0x80 or above: "%C3" passes, while "%2F"
      // is refused because hi is 2.
      if (hi < 8 || lo < 0) return false;
      i += 2;
      continue;
    }
    if (!IsURLHostByte(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  return SplitHostOptionalPort(host) && validHostBytes(host);
}

bool escapeInPathSegment(unsigned char c) {
  // '/' is not in the kept set, so a slash inside a segment is escaped and cannot split it into
  // two segments.
  const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    IsASCIIDigit(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' ||
                    c == '~' || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' ||
                    c == '@';
  return !keep;
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view text) {
  if (HasURLControlBytes(text)) return std::nullopt;
  const URLParts parts = SplitURL(text);
  if (parts.emptyScheme) return std::nullopt;
  ParsedURL url;
  url.scheme = std::string(parts.scheme);
  url.hasFragment = parts.hasFragment;
  url.fragment = std::string(parts.fragment);
  url.hasQuery = parts.hasQuery;
  url.query = std::string(parts.query);
  std::string_view path = parts.rest;
  // The host is checked only when an authority exists; a URL without one keeps an empty host and
  // uses the whole rest as its path.
  if (const auto authority = SplitAuthority(parts.rest)) {
    url.hasUserinfo = authority->hasUserinfo;
    url.userinfo = std::string(authority->userinfo);
    if (!validHost(authority->hostPort)) return std::nullopt;
    url.host = std::string(authority->hostPort);
    path = authority->path;
  }
  url.path = std::string(path);
  return url;
}

std::string HostWithoutPort(std::string_view hostport) {
  const auto split = SplitHostOptionalPort(hostport);
  // Text that SplitHostOptionalPort rejects yields an empty string, not an error.
  return split ? std::string(split->host) : std::string();
}

std::string EscapePathSegment(std::string_view segment) {
  return PercentEscape(segment, escapeInPathSegment);
}

}  // namespace quelmaris::controlplane
