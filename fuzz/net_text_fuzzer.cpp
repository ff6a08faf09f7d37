// The shared readers of network address texts (base/net_text) and the URL and endpoint parsers
// of the control plane and the relay built on them. Their input comes from configuration, flags,
// control-plane replies and the relay's own ready file; what they accept ends up in HTTP request
// lines, Host headers, routes and the PowerShell scripts that set them. Beyond not crashing:
// - every split puts its parts back together as the text it was given;
// - a URL that parses yields no scheme, host, path, query or fragment with control bytes, and
//   a relay request target holds nothing that could end or split an HTTP request line;
// - an IP literal is exactly what the C library's inet_pton takes, with the same bytes; an IPv4
//   literal formats back to the very text, an IPv6 literal's standard form reads back the same;
// - percent escaping decodes back to the text it was made from.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/net_text.h"
#include "base/strings.h"
#include "controlplane/url.h"
#include "require.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/relay_url.h"

namespace {

using namespace quelmaris;

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlpha(char c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }
bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}
bool hasControl(std::string_view text) {
  for (char c : text) {
    if (isControl(c)) return true;
  }
  return false;
}
bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!IsASCIIDigit(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  const char lower[] = "0123456789abcdef";
  const char upper[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    if (c == lower[i] || c == upper[i]) return i;
  }
  return -1;
}

// What the readers take apart must come back whole.
void checkSplits(std::string_view text) {
  const URLParts parts = SplitURL(text);
  std::string joined;
  if (!parts.scheme.empty()) {
    FUZZ_REQUIRE(!parts.emptyScheme);
    FUZZ_REQUIRE(isAlpha(parts.scheme.front()));
    for (char c : parts.scheme) {
      FUZZ_REQUIRE(isAlpha(c) || IsASCIIDigit(c) || c == '+' || c == '-' || c == '.');
    }
    joined.append(parts.scheme).push_back(':');
  }
  FUZZ_REQUIRE(parts.emptyScheme == text.starts_with(':'));
  FUZZ_REQUIRE(parts.rest.find_first_of("?#") == std::string_view::npos);
  FUZZ_REQUIRE(parts.query.find('#') == std::string_view::npos);
  FUZZ_REQUIRE(parts.hasQuery || parts.query.empty());
  FUZZ_REQUIRE(parts.hasFragment || parts.fragment.empty());
  joined.append(parts.rest);
  if (parts.hasQuery) joined.append("?").append(parts.query);
  if (parts.hasFragment) joined.append("#").append(parts.fragment);
  FUZZ_REQUIRE(joined == text);

  const auto authority = SplitAuthority(parts.rest);
  FUZZ_REQUIRE(authority.has_value() == parts.rest.starts_with("//"));
  if (authority) {
    FUZZ_REQUIRE(authority->hostPort.find_first_of("@/") == std::string_view::npos);
    FUZZ_REQUIRE(authority->userinfo.find('/') == std::string_view::npos);
    FUZZ_REQUIRE(authority->hasUserinfo || authority->userinfo.empty());
    FUZZ_REQUIRE(authority->path.empty() || authority->path.front() == '/');
    std::string rest = "//";
    if (authority->hasUserinfo) rest.append(authority->userinfo).push_back('@');
    rest.append(authority->hostPort).append(authority->path);
    FUZZ_REQUIRE(rest == parts.rest);
  }

  if (const auto split = SplitHostPort(text)) {
    FUZZ_REQUIRE(split->port.find(':') == std::string_view::npos);
    std::string hostPort;
    if (text.starts_with('[')) {
      hostPort.append("[").append(split->host).append("]");
    } else {
      FUZZ_REQUIRE(split->host.find(':') == std::string_view::npos);
      hostPort.append(split->host);
    }
    hostPort.append(":").append(split->port);
    FUZZ_REQUIRE(hostPort == text);
  }
}

// A port is one to five digits of at most 65535; a host with an optional port has its bracket
// closed at the first "]", a port of digits only, and parts that join back to the text.
void checkPorts(std::string_view text) {
  const auto port = ParsePort(text);
  const bool shaped = !text.empty() && text.size() <= 5 && allDigits(text);
  FUZZ_REQUIRE(port.has_value() == (shaped && std::stoul(std::string(text)) <= 65535));
  if (port) FUZZ_REQUIRE(*port == std::stoul(std::string(text)));

  const auto split = SplitHostOptionalPort(text);
  if (!split) return;
  FUZZ_REQUIRE(allDigits(split->port));
  std::string joined;
  if (text.starts_with('[')) {
    FUZZ_REQUIRE(split->host.find(']') == std::string_view::npos);
    joined.append("[").append(split->host).append("]");
  } else {
    joined.append(split->host);
  }
  if (joined.size() < text.size()) joined.append(":").append(split->port);
  FUZZ_REQUIRE(joined == text);
}

void checkIPLiteral(std::string_view text) {
  const auto bytes = ParseIPLiteral(text);
  if (bytes) FUZZ_REQUIRE(bytes->size() == 4 || bytes->size() == 16);

  // The C library as a second reader: the same texts, the same bytes. It reads up to a NUL, so
  // only texts without one can be compared.
  if (text.find('\0') == std::string_view::npos) {
    const std::string cText(text);
    unsigned char v4[4];
    unsigned char v6[16];
    const bool libcV4 = inet_pton(AF_INET, cText.c_str(), v4) == 1;
    const bool libcV6 = inet_pton(AF_INET6, cText.c_str(), v6) == 1;
    FUZZ_REQUIRE(libcV4 == (bytes && bytes->size() == 4));
    FUZZ_REQUIRE(libcV6 == (bytes && bytes->size() == 16));
    if (libcV4) FUZZ_REQUIRE(std::memcmp(v4, bytes->data(), 4) == 0);
    if (libcV6) FUZZ_REQUIRE(std::memcmp(v6, bytes->data(), 16) == 0);
  }
  if (!bytes) return;

  if (bytes->size() == 4) {
    // Dotted digits without leading zeros: there is one way to write each address.
    const std::string dotted = std::to_string((*bytes)[0]) + "." + std::to_string((*bytes)[1]) +
                               "." + std::to_string((*bytes)[2]) + "." +
                               std::to_string((*bytes)[3]);
    FUZZ_REQUIRE(dotted == text);
    tcprelay::IPv4Address ip{};
    for (std::size_t i = 0; i < 4; ++i) ip[i] = (*bytes)[i];
    FUZZ_REQUIRE(tcprelay::FormatIPv4(ip) == text);
    return;
  }
  FUZZ_REQUIRE(text.find(':') != std::string_view::npos);
  char written[INET6_ADDRSTRLEN];
  FUZZ_REQUIRE(inet_ntop(AF_INET6, bytes->data(), written, sizeof written) != nullptr);
  const auto again = ParseIPLiteral(written);
  FUZZ_REQUIRE(again.has_value() && *again == *bytes);
  // Every group written out in full reads as the same address too.
  std::string full;
  for (std::size_t i = 0; i < 16; i += 2) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (i > 0) full.push_back(':');
    for (unsigned b : {(*bytes)[i], (*bytes)[i + 1]}) {
      full.push_back(kHex[b >> 4]);
      full.push_back(kHex[b & 0x0f]);
    }
  }
  const auto fromFull = ParseIPLiteral(full);
  FUZZ_REQUIRE(fromFull.has_value() && *fromFull == *bytes);
}

void checkPercentAndPort(std::string_view text) {
  // An escape is "%" and two hex digits, nothing else.
  bool valid = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      valid = false;
      break;
    }
    i += 2;
  }
  FUZZ_REQUIRE(HasValidPercentEscapes(text) == valid);
  for (char c : text) FUZZ_REQUIRE(HexDigitValue(c) == hexValue(c));
  FUZZ_REQUIRE(IsOptionalPort(text) ==
               (text.empty() || (text.front() == ':' && allDigits(text.substr(1)))));

  // A path segment escaped for the control plane holds no delimiter and decodes back.
  const std::string escaped = controlplane::EscapePathSegment(text);
  FUZZ_REQUIRE(HasValidPercentEscapes(escaped));
  std::string decoded;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    FUZZ_REQUIRE(c != '/' && c != '?' && c != '#' && !isControl(c) && c != ' ' &&
                 static_cast<unsigned char>(c) < 0x80);
    if (c == '%') {
      // Written with upper-case hex digits.
      for (char digit : escaped.substr(i + 1, 2)) FUZZ_REQUIRE(digit < 'a' || digit > 'f');
      decoded.push_back(
          static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2])));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  FUZZ_REQUIRE(decoded == text);
}

void checkControlPlaneURL(std::string_view text) {
  const auto url = controlplane::ParseURL(text);
  if (!url) return;
  for (const std::string* part :
       {&url->scheme, &url->userinfo, &url->host, &url->path, &url->query, &url->fragment}) {
    FUZZ_REQUIRE(!hasControl(*part));
  }
  FUZZ_REQUIRE(url->host.find_first_of("/?#@ \\") == std::string::npos);
  FUZZ_REQUIRE(url->path.find_first_of("?#") == std::string::npos);
  FUZZ_REQUIRE(url->query.find('#') == std::string::npos);
  for (std::size_t i = 0; i < url->host.size(); ++i) {
    const auto c = static_cast<unsigned char>(url->host[i]);
    if (c != '%') {
      FUZZ_REQUIRE(IsURLHostByte(c));
      continue;
    }
    // Escapes in a host stand only for non-ASCII bytes, never for a delimiter.
    FUZZ_REQUIRE(i + 2 < url->host.size() && hexValue(url->host[i + 1]) >= 8 &&
                 hexValue(url->host[i + 2]) >= 0);
    i += 2;
  }
  const std::string_view afterScheme =
      url->scheme.empty() ? text : text.substr(url->scheme.size() + 1);
  const bool hasAuthority = afterScheme.starts_with("//");
  FUZZ_REQUIRE(hasAuthority || (url->host.empty() && !url->hasUserinfo));
  if (hasAuthority) FUZZ_REQUIRE(url->path.empty() || url->path.front() == '/');
  std::string joined;
  if (!url->scheme.empty()) joined.append(url->scheme).push_back(':');
  if (hasAuthority) {
    joined.append("//");
    if (url->hasUserinfo) joined.append(url->userinfo).push_back('@');
    joined.append(url->host);
  }
  joined.append(url->path);
  if (url->hasQuery) joined.append("?").append(url->query);
  if (url->hasFragment) joined.append("#").append(url->fragment);
  FUZZ_REQUIRE(joined == text);

  FUZZ_REQUIRE(url->host.find(controlplane::HostWithoutPort(url->host)) != std::string::npos);
}

void checkRelayURL(std::string_view text) {
  const auto url = tcprelay::parseRelayURL(text);
  if (!url) return;
  for (char c : url->scheme) FUZZ_REQUIRE(!isUpper(c) && !isControl(c));
  // The request target goes into "GET <target> HTTP/1.1": nothing in it may end or split that
  // line, nor start a fragment.
  FUZZ_REQUIRE(!url->requestURI.empty());
  for (char c : url->requestURI) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_REQUIRE(b > 0x20 && b < 0x7f && c != '#');
  }
  if (!url->host.empty()) FUZZ_REQUIRE(url->requestURI.front() == '/');
  // The Host header and the name that is dialled.
  FUZZ_REQUIRE(!hasControl(url->host) && !hasControl(url->hostname));
  FUZZ_REQUIRE(url->hostname.find_first_of("[]%/@ ") == std::string::npos);
  FUZZ_REQUIRE(url->host.find_first_of("%/@ ") == std::string::npos);
  FUZZ_REQUIRE(allDigits(url->port));
  const bool bracketed = url->host.starts_with('[');
  const std::string name = bracketed ? "[" + url->hostname + "]" : url->hostname;
  FUZZ_REQUIRE(url->host.starts_with(name));
  const std::string_view after = std::string_view(url->host).substr(name.size());
  FUZZ_REQUIRE(after.empty() ? url->port.empty() : after == ":" + url->port);
}

void checkEndpoint(std::string_view text) {
  const auto endpoint = tcprelay::parseIPv4Endpoint(text);
  if (!endpoint) return;
  const auto colon = text.rfind(':');
  FUZZ_REQUIRE(colon != std::string_view::npos);
  // The address may stand in brackets, as an IPv6 one would.
  const std::string address = tcprelay::FormatIPv4(endpoint->ip);
  FUZZ_REQUIRE(text.substr(0, colon) == address || text.substr(0, colon) == "[" + address + "]");
  const std::string_view port = text.substr(colon + 1);
  FUZZ_REQUIRE(!port.empty() && port.size() <= 5 && allDigits(port));
  FUZZ_REQUIRE(std::stoul(std::string(port)) == endpoint->port);
  const auto again = tcprelay::parseIPv4Endpoint(tcprelay::FormatIPv4(endpoint->ip) + ":" +
                                                 std::to_string(endpoint->port));
  FUZZ_REQUIRE(again.has_value() && *again == *endpoint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSplits(text);
  checkPorts(text);
  checkIPLiteral(text);
  checkPercentAndPort(text);
  checkControlPlaneURL(text);
  checkRelayURL(text);
  checkEndpoint(text);
  return 0;
}
