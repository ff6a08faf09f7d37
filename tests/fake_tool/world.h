#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quelmaris::faketool {

// One start of the fake program.
struct Invocation {
  std::string tool;     // lower-case file name it was started under, e.g. "wg.exe"
  std::string program;  // argv[0] as given
  std::vector<std::string> args;
  std::string input;                       // everything read from standard input
  std::map<std::string, std::string> env;  // the whole environment it was started with
};

// What the fake program answers.
struct Answer {
  std::string out;
  std::string err;
  int exitCode = 0;
  long sleepMs = 0;  // wait before answering
};

// The directory named by QUELMARIS_FAKE_WORLD: scenario.json (written by the test),
// state.json (kept by the fake program), calls.jsonl (one line per start), installed/ (copies of
// installed tunnel configurations). Held under an exclusive lock for the object's lifetime, so
// concurrent starts see each other's state changes in order.
class World {
 public:
  explicit World(std::string dir);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const nlohmann::json& Scenario() const { return scenario_; }
  nlohmann::json& State() { return state_; }

  void Log(const Invocation& call);
  void SaveState();

 private:
  std::string dir_;
  int lockFd_ = -1;
  nlohmann::json scenario_;
  nlohmann::json state_;
};

// Why the program would never start the tool this way, or "" when it would. Every tool gets the
// environment the program builds for it (a PATH of absolute folders only, and nothing but the
// variables on the POSIX stand-in's list); PowerShell gets "-NoProfile", "-NonInteractive",
// "-Command" and a script that first imports each module it uses by full path under $PSHOME
// and then names every cmdlet of those modules with its module.
std::string Unexpected(const Invocation& call);

// The built-in behaviour of each tool, used when no scripted rule matches.
Answer RunBuiltin(World& world, const Invocation& call);

// The host's path of a file the tool was given: a Windows path ("C:\users\...") from a program
// run under Wine is looked up through the prefix's drive links, the folder named by
// QUELMARIS_FAKE_DOS_DEVICES ("<WINEPREFIX>/dosdevices"); any other path is returned as it is.
std::string HostPath(const std::string& path);

// The system's monotonic clock (the one std::chrono::steady_clock reads in every process of this
// machine) in microseconds, so that times the fake notes compare with the caller's.
long long MonotonicMicros();

// Appends one line to timings.jsonl when the scenario asks for "recordTimings": the tool, its
// arguments, and the monotonic microseconds at which this start began its work and ended it.
void LogTiming(const std::string& dir, const Invocation& call, long long startUs, long long endUs);

// Reads a file whole; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);
bool WriteWholeFile(const std::string& path, const std::string& bytes);

// Sends one UDP datagram to the "Endpoint" of the configuration text and waits briefly for it
// to come back unchanged: the whole data path to the gateway works.
bool ProbeEndpoint(const std::string& config);

}  // namespace quelmaris::faketool
