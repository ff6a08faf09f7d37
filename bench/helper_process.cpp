/*
 * Starts a program with posix_spawnp and reads what the kernel reports about it from /proc. The
 * program's standard input comes from /dev/null, and its output and errors are appended to a log
 * file. Wait polls waitpid until a deadline and keeps the first status it collects, so later calls
 * and the destructor see the program as ended. MemoryKiB and Usage re-read /proc on every call, so
 * callers can sample them before and after a phase and subtract the two.
 */
#include "helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quelmaris::bench {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "<key>:" in a /proc status file.
std::uint64_t statusField(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  // The offset skips the newline, the key and the colon; stoull skips the whitespace and stops at
  // the first non-digit, so "\nVmRSS:\t  1234 kB" gives 1234.
  return std::stoull(text.substr(at + key.size() + 2));
}

std::vector<std::string> taskDirectories(pid_t pid) {
  std::vector<std::string> dirs;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(base.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and "..", leaving one directory per thread.
      if (entry->d_name[0] != '.') dirs.push_back(base + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  return dirs;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::string& logFile) {
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp point into these string copies, so the copies must outlive the spawn call.
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = environment;
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // This comes after descriptor 1 is opened on the log, so standard error shares that descriptor
  // and its append offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
}

ChildProcess::~ChildProcess() {
  // Only a program that Wait never reaped is killed, and it is reaped here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A program ended by a signal records -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}

std::uint64_t ChildProcess::MemoryKiB(const std::string& field) const {
  return statusField(readText("/proc/" + std::to_string(pid_) + "/status"), field);
}

ProcessUsage ChildProcess::Usage() const {
  ProcessUsage usage;
  // Fields 14 and 15 of /proc/<pid>/stat, counted after the command name, which may hold
  // spaces but ends with the last ')'.
  const std::string stat = readText("/proc/" + std::to_string(pid_) + "/stat");
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    // Skipping ") " lands on field 3, which is why i starts at 3; fields 14 and 15 are utime and
    // stime in clock ticks.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) usage.cpuTicks += std::stoull(field);
    }
  }
  for (const auto& task : taskDirectories(pid_)) {
    std::istringstream schedstat(readText(task + "/schedstat"));
    std::uint64_t nanos = 0;
    // The first number of schedstat is the thread's time on the CPU in nanoseconds.
    if (schedstat >> nanos) usage.cpuNanos += nanos;
    usage.wakeups += statusField(readText(task + "/status"), "voluntary_ctxt_switches");
    ++usage.threads;
  }
  return usage;
}

}  // namespace quelmaris::bench
