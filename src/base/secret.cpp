#include "base/secret.h"

#include <cstring>

namespace quelmaris {

void SecureWipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The barrier makes the zeroed memory observable, so the store above cannot be elided.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace quelmaris
