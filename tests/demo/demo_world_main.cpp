// The sandbox world of the local demo (support/sandbox_world.h) as a server program. Writes the
// environment the program needs as shell "export" lines to the file named by its argument, then
// serves until SIGINT, SIGTERM or the end of standard input, and removes everything it made on
// the way out.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/sandbox_world.h"
#include "support/server_program_posix.h"

namespace {

using namespace quelmaris::testsupport;

// Until a stop signal arrives or standard input ends (the demo script keeps a pipe open).
void waitForStop(const sigset_t& stopSignals) {
  for (;;) {
    timespec tick{0, 200'000'000};
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return;
    }
  }
}

int run(const std::string& envFile, const sigset_t& stopSignals) {
  SandboxWorld world;
  auto env = Environment::Empty();
  world.ApplyTo(env);
  // The fake system tools come first; everything else the caller can reach stays reachable.
  const char* path = std::getenv("PATH");
  env.Set("PATH", world.Tools().BinDir() +
                      (path != nullptr && *path != '\0' ? std::string(":") + path : std::string()));
  const FakeScenario scenario = world.ControlPlane().Scenario();
  env.Set("DEMO_EMAIL", scenario.email);
  env.Set("DEMO_PASSWORD", scenario.password);

  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& entry : env.Entries()) {
    const auto eq = entry.find('=');
    variables.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  PublishEnvFile(envFile, variables);

  waitForStop(stopSignals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return quelmaris::testsupport::ServerProgramMain(argc, argv, "demo world", run);
}
