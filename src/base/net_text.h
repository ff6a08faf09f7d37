#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmaris {

// The texts of network addresses that more than one module reads: URLs, "host:port", IP
// literals and percent escapes. Each reader here holds only the rules every caller shares; a
// caller adds its own stricter ones on top.

// 0..15 for a hexadecimal digit of either case, -1 for any other byte.
int HexDigitValue(char c);

// Every byte for which `escape` answers true becomes "%XX" with upper-case hex digits; the
// others stay as they are.
std::string PercentEscape(std::string_view text, bool (*escape)(unsigned char));

// Every "%" starts an escape of two hexadecimal digits.
bool HasValidPercentEscapes(std::string_view text);

// A byte that a URL's host may hold as it is: letters, digits, non-ASCII bytes and
// - . _ ~ ! $ & ' ( ) * + , ; = : [ ] < > ".
bool IsURLHostByte(unsigned char c);

// Empty, or ":" followed by decimal digits only.
bool IsOptionalPort(std::string_view text);

// An absolute or relative URL cut at its delimiters as a generic URL parser does; nothing is
// decoded or checked beyond the delimiters.
struct URLParts {
  std::string_view scheme;   // as written; empty when the text has none
  bool emptyScheme = false;  // the text starts with ":", a scheme of no letters
  std::string_view rest;     // after the scheme's ":" and before "?" and "#"
  bool hasQuery = false;     // a "?" was present, even with nothing after it
  std::string_view query;
  bool hasFragment = false;
  std::string_view fragment;
};

// A scheme is a letter, then letters, digits, "+", "-" or ".", ended by ":".
URLParts SplitURL(std::string_view text);

// Bytes below 0x20 or 0x7f, which no URL may hold.
bool HasURLControlBytes(std::string_view text);

struct URLAuthority {
  bool hasUserinfo = false;
  std::string_view userinfo;  // before the last "@"
  std::string_view hostPort;  // host and optional port, IPv6 literals with their brackets
  std::string_view path;      // from the first "/" after the authority on
};

// The authority after "//" and the path behind it; nullopt when `rest` does not start with "//".
std::optional<URLAuthority> SplitAuthority(std::string_view rest);

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;
};

// A bracketed host ends at its first "]": nothing that stands in brackets (an IPv6 literal, or
// anything else a URL may hold there) contains one. Both splitters below keep to that.

// Splits "host:port" at the last colon, or "[host]:port" where "]" is directly followed by that
// colon; a host outside brackets holds no colon. Empty host and port parts are left for the
// caller to judge.
std::optional<HostPort> SplitHostPort(std::string_view text);

// A URL's host with an optional port: "host", "host:port", "[host]" or "[host]:port", the port
// being decimal digits only, possibly none ("host:"). Outside brackets the port starts at the
// last colon, and colons before it stay in the host. The port is empty when absent. nullopt when
// a "[" is never closed, or when what follows the host is not such a port. The bytes of the host
// are left for the caller to judge.
std::optional<HostPort> SplitHostOptionalPort(std::string_view text);

// A port number: one to five decimal digits, leading zeros allowed, of at most 65535. No sign,
// no space; 0 is a port like any other here.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// An IP address literal as bytes: 4 for dotted-decimal IPv4 (four parts of 0..255 without
// leading zeros), 16 for IPv6 in any standard form (also with an embedded IPv4 part, without a
// zone). nullopt for anything else, host names included.
std::optional<std::vector<std::uint8_t>> ParseIPLiteral(std::string_view text);

}  // namespace quelmaris
