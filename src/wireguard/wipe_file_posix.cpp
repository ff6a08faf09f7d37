/*
 * Zeros the file's first bytes in place with 4096-byte writes, then syncs and closes. If the file
 * cannot be opened, it returns at once.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "wireguard/wipe_file.h"

namespace quelmaris::wireguard {

void overwriteWithZeros(const std::string& path, std::size_t size) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::array<char, 4096> zeros{};
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, zeros.data(), std::min(left, zeros.size()));
    // A write cut short by a signal before it wrote anything is tried again. Any other error, or a
    // write of zero bytes, ends the loop so it cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quelmaris::wireguard
