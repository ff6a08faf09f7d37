#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/relay_helpers.h"

namespace quelmaris::testsupport {
namespace {

namespace fs = std::filesystem;

// The arguments of the process, each ended by a NUL byte; empty once the process is gone.
std::vector<std::string> commandLineOf(const fs::path& process) {
  std::ifstream in(process / "cmdline", std::ios::binary);
  std::string bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    // The process ended while it was being read (ESRCH).
    return {};
  }
  std::vector<std::string> args;
  std::string arg;
  for (char c : bytes) {
    if (c == '\0') {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  return args;
}

}  // namespace

std::vector<pid_t> RelayHelpersIn(const std::string& runtimeDir) {
  std::vector<pid_t> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = commandLineOf(entry.path());
    if (args.size() < 2 || args[1] != "tcp-relay-helper") continue;
    for (const auto& arg : args) {
      if (arg.starts_with(runtimeDir)) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

}  // namespace quelmaris::testsupport
