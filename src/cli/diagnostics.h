#pragma once

#include <string>
#include <string_view>

namespace quelmaris::cli {

// The first character of the local part, "***@" and the domain, split at the last "@";
// empty when there is no "@" or it is the first or last character (after trimming).
std::string maskEmail(std::string_view email);

// The compiler and version the program was built with, such as "g++ 12.2.0".
std::string toolchainVersion();

}  // namespace quelmaris::cli
