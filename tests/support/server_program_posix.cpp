/*
 * Helpers for the small test server programs. PublishEnvFile hands their addresses to a waiting
 * script as a shell file that appears in one step. ServerProgramMain wraps their main function
 * with argument checking, signal blocking and error reporting.
 */
#include "support/server_program_posix.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace quelmaris::testsupport {
namespace {

// Quotes a value for a POSIX shell. Nothing is special inside single quotes, and each quote
// becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string shellQuote(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

void PublishEnvFile(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& variables) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    for (const auto& [name, value] : variables) {
      out << "export " << name << "=" << shellQuote(value) << "\n";
    }
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

int ServerProgramMain(int argc, char** argv, const char* name, ServeFunction serve) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ENV-FILE\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    return serve(argv[1], stopSignals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace quelmaris::testsupport
