#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelmaris::testsupport {

// Bytes that differ from one position to the next, so that a lost, repeated or reordered piece
// shows. The servers of the Windows network tests send them on request, and the tests compare
// with the same function.
inline std::vector<std::uint8_t> BytePattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace quelmaris::testsupport
