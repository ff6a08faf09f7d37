/*
 * Checks for administrator rights on POSIX by testing for effective user id 0.
 */
#include <unistd.h>

#include "sys/admin.h"

namespace quelmaris::sys {

bool IsAdministrator() { return ::geteuid() == 0; }

}  // namespace quelmaris::sys
