#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelmaris::tcprelay {

// The parts of a WebSocket URL that the relay and its transport use.
struct RelayURL {
  std::string scheme;      // lower-cased
  std::string host;        // authority without user information, as written ("Host" header)
  std::string hostname;    // host without port and brackets
  std::string port;        // explicit port, or empty
  std::string requestURI;  // path and query as written, "/" when both are empty
  bool hasUserInfo = false;
};

// Parses an absolute URL the way a generic URL parser does; fails on malformed text.
Result<RelayURL> parseRelayURL(std::string_view text);

}  // namespace quelmaris::tcprelay
