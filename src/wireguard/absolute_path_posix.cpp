/*
 * Only a leading '/' makes a POSIX path absolute; empty is not.
 */
#include "wireguard/absolute_path.h"

namespace quelmaris::wireguard {

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace quelmaris::wireguard
