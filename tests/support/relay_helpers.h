#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quelmaris::testsupport {

// The processes of this machine that run as the relay helper ("tcp-relay-helper" as their first
// argument) with an argument that starts with `runtimeDir`, as /proc shows their command lines.
// A Wine process shows its Windows command line there.
std::vector<pid_t> RelayHelpersIn(const std::string& runtimeDir);

}  // namespace quelmaris::testsupport
