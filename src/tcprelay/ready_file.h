#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelmaris::tcprelay {

// The ready file's content.
struct Ready {
  std::string ListenAddress;  // "127.0.0.1:50123"
  std::string ServerIP;       // the relay server's IPv4 address the connection goes to
};

// A ready file as its reader takes it: a JSON object whose members, when present, are text.
// Missing members stay empty.
Result<Ready> DecodeReady(std::string_view text);

// Within the module and its tests.

// Writes the file new under a temporary name beside it, then renames it into place, making the
// missing folders first (0700). A blank path is refused.
Status writeReadyFile(const std::string& path, const std::string& listenAddress,
                      const std::string& serverIP);

// The ready file's text: one compact JSON object with the two members in this order.
Result<std::string> encodeReady(const Ready& ready);

}  // namespace quelmaris::tcprelay
