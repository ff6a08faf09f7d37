#pragma once

#include <cstddef>
#include <string>

namespace quelmaris::wireguard {

// Overwrites the first `size` bytes of an existing file with zeros in place and forces them to
// the disk, so that the removal that follows does not leave the old bytes in its blocks.
// Failures are ignored: this runs on the way out, when nothing can be done about them.
void overwriteWithZeros(const std::string& path, std::size_t size) noexcept;

}  // namespace quelmaris::wireguard
