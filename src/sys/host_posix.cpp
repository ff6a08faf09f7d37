/*
 * Reads the host name with gethostname into a zeroed buffer one byte longer than the size passed,
 * so a truncated name still ends in a terminator.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "sys/host.h"

namespace quelmaris::sys {

Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    return Fail(Error::FromSystem(std::error_code(errno, std::generic_category()), "gethostname"));
  }
  return std::string(name);
}

}  // namespace quelmaris::sys
