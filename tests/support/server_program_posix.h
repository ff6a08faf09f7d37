#pragma once

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

namespace quelmaris::testsupport {

// Writes each variable as a shell line "export NAME='value'" to `path`. The file appears whole
// (written beside it, then renamed), so a script waiting for it never reads half of it.
// Throws std::runtime_error when it cannot be written.
void PublishEnvFile(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& variables);

// The main function of a test server program called as "<program> ENV-FILE": blocks SIGINT,
// SIGTERM and SIGHUP before any thread starts (so that only `serve` receives them, through the
// set it is given), then runs `serve`. An exception is reported as "<name>: <what>" with
// status 1; wrong arguments give the usage line and status 2.
using ServeFunction = int (*)(const std::string& envFile, const sigset_t& stopSignals);
int ServerProgramMain(int argc, char** argv, const char* name, ServeFunction serve);

}  // namespace quelmaris::testsupport
