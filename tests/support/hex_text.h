#pragma once

#include <string>
#include <string_view>

namespace quelmaris::testsupport {

// Bytes as lower-case hexadecimal, two digits each: how the fake tools and the Windows child
// program pass raw bytes through text (scenario files, command lines, logs).
inline std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace quelmaris::testsupport
