#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelmaris::controlplane {

// The parts of an absolute URL as a browser-style parser splits them; no percent-decoding.
struct ParsedURL {
  std::string scheme;    // as written
  std::string userinfo;  // text before "@" in the authority
  bool hasUserinfo = false;
  std::string host;  // host and optional port, IPv6 literals with their brackets
  std::string path;
  bool hasQuery = false;  // a "?" was present, even with nothing after it
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// nullopt for text that is not a URL with a valid scheme, host and port.
std::optional<ParsedURL> ParseURL(std::string_view text);

// The host of a parsed URL without port and without IPv6 brackets; empty for text that is not a
// host with an optional port.
std::string HostWithoutPort(std::string_view hostport);

// One URL path segment: letters, digits and - _ . ~ $ & + = : @ stay, every other byte
// becomes %XX with upper-case hex digits.
std::string EscapePathSegment(std::string_view segment);

}  // namespace quelmaris::controlplane
