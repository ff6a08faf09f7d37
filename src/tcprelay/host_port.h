#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

// "a.b.c.d:port" with a dotted-decimal IPv4 address and a decimal port up to 65535; nullopt
// for anything else, host names included (a dial never resolves).
std::optional<UDPAddress> parseIPv4Endpoint(std::string_view text);

}  // namespace quelmaris::tcprelay
