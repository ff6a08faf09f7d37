#pragma once

#include <string>
#include <string_view>

namespace quelmaris::tcprelay {

// Splits "host:port" or "[host]:port" as the resolver expects them.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);

}  // namespace quelmaris::tcprelay
