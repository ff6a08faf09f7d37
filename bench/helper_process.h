#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelmaris::bench {

// What the kernel counted for a process so far, summed over its threads.
struct ProcessUsage {
  std::uint64_t cpuNanos = 0;  // run time from /proc/<pid>/task/*/schedstat
  std::uint64_t cpuTicks = 0;  // utime + stime from /proc/<pid>/stat
  std::uint64_t wakeups = 0;   // voluntary context switches, each a sleep that ended
  std::size_t threads = 0;
};

// A started program whose standard output and standard error go to a log file; a `path`
// without a slash is looked up in PATH.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::string& logFile);
  ~ChildProcess();  // kills a program still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit status once the program ended within `limit`; nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // A field of /proc/<pid>/status counted in KiB ("VmRSS", "VmHWM", "RssAnon", "RssFile");
  // 0 when unreadable.
  std::uint64_t MemoryKiB(const std::string& field) const;
  ProcessUsage Usage() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quelmaris::bench
