// Measures how long connecting takes and how much of it is the program's own: the built program
// runs `connect-test`, `connect` over UDP and a relayed `connect --force-tcp-fallback` in the
// sandbox world of the demo (fake control plane, UDP echo gateway, relay server, connectivity
// sites, fake WireGuard and system tools), once with the first handshake there at once and once
// with it landing 300 ms after each install of the tunnel, several times each.
//
// Per command and handshake it prints the median time from the start of the program to its
// success line, the time the world itself spent in that stretch and the program's own share
// (the difference). The world's time is the union of: every tool run (as the fake timed itself,
// plus what starting a fake costs, measured first), the stretch from each install until its
// first handshake lands (cut short by the next run of wireguard.exe), and every turn of the
// control plane, the connectivity sites' proxy and the relay server (from the last bytes the
// program sent until their first bytes back, seen by a timing proxy in front of each).
//
//   connect_bench [--runs N] [--trace]   N runs per command and handshake (default 5); --trace
//                                        prints each run's tool runs and turns as they happened
//
// CONNECT_BENCH_WRAPPER="strace -f -tt -o /tmp/trace" runs each command under that program.
//
// Tunnels are installed by an elevated run: like the end-to-end tests it must run as root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "connect_bench_proxy.h"
#include "support/run_program.h"
#include "support/sandbox_world.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quelmaris::bench {
namespace {

using namespace std::chrono_literals;
using testsupport::Environment;

constexpr auto kLateHandshake = 300ms;
// What a handshake that lands 300 ms after the install may cost over one there at once.
constexpr auto kLateHandshakeTarget = 500ms;
constexpr auto kOwnShareTarget = 150ms;
constexpr int kCalibrationStarts = 30;

struct Command {
  const char* name;
  std::vector<std::string> args;
  const char* successLine;
  bool leavesAConnection;
};

const std::vector<Command> kCommands = {
    {"connect-test", {"connect-test", "--region", "hk"}, "网关握手测试成功", false},
    {"connect", {"connect", "--region", "hk", "--allow-default-route"}, "VPN 已连接：", true},
    {"connect (relay)",
     {"connect", "--region", "hk", "--allow-default-route", "--force-tcp-fallback"},
     "VPN 已连接：",
     true},
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Clock::time_point fromMicros(long long us) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One start of a fake tool as it timed itself.
struct ToolRun {
  std::string tool;
  std::vector<std::string> args;
  Interval ran;
};

// One measured run of a command.
struct Sample {
  double total = 0;  // ms from the start to the success line
  double world = 0;
  double own = 0;
  int toolRuns = 0;
  int handshakePolls = 0;
};

class Bench {
 public:
  Bench() {
    auto& tools = world_.Tools();
    tools.Scenario()["recordTimings"] = true;
    tools.WriteScenario();
    const std::string relayURL = "wss://localhost:" + std::to_string(relayProxy_.Port()) + "/relay";
    world_.ControlPlane().Configure(
        [&](testsupport::FakeScenario& s) { s.tcpFallbackURL = relayURL; });

    world_.ApplyTo(env_);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", tools.BinDir() + (path != nullptr && *path != '\0' ? std::string(":") + path
                                                                        : std::string()));
    env_.Set("QUELMARIS_API_URL", "https://localhost:" + std::to_string(controlPlaneProxy_.Port()));
    const std::string sitesProxy = "http://127.0.0.1:" + std::to_string(sitesProxy_.Port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env_.Set(name, sitesProxy);
    env_.Set("HOME", home_.Path());
    env_.Set("TMPDIR", home_.Path());
    env_.Set("TZ", "Asia/Shanghai");
  }

  // Signs in once; every command after runs with that session.
  bool LogIn() {
    const auto scenario = world_.ControlPlane().Scenario();
    auto result = testsupport::RunProgram(QUELMARIS_EXE,
                                          {"login", "--email", scenario.email, "--password-stdin"},
                                          env_, scenario.password + "\n");
    if (result.exitStatus == 0) return true;
    std::fprintf(stderr, "login failed (%d):\n%s%s", result.exitStatus, result.out.c_str(),
                 result.err.c_str());
    return false;
  }

  // What starting a fake tool costs beyond the time it timed itself: the process, its loading
  // and its exit, which a real tool pays too.
  void MeasureToolStart() {
    const auto& tools = world_.Tools();
    const std::string wg = tools.ProgramFiles() + "/WireGuard/wg.exe";
    std::vector<std::string> env = {
        "PATH=" + tools.BinDir(), "QUELMARIS_FAKE_WORLD=" + tools.WorldDir(),
        "ProgramFiles=" + tools.ProgramFiles(), "LOCALAPPDATA=" + tools.LocalAppData()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {wg, "show", "QuelmarisVPN", "latest-handshakes"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    clearLogs();
    std::vector<Interval> outside;
    for (int i = 0; i < kCalibrationStarts; ++i) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const Clock::time_point begin = Clock::now();
      pid_t pid = -1;
      if (posix_spawn(&pid, wg.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        outside.push_back({begin, Clock::now()});
      }
      posix_spawn_file_actions_destroy(&actions);
    }
    const auto runs = toolRuns();
    std::vector<double> extra;
    for (std::size_t i = 0; i < std::min(runs.size(), outside.size()); ++i) {
      extra.push_back(
          millis((outside[i].end - outside[i].begin) - (runs[i].ran.end - runs[i].ran.begin)));
    }
    toolStart_ = extra.empty() ? Clock::duration{}
                               : std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(median(extra)));
    toolInside_ = 0;
    for (const auto& r : runs) toolInside_ += millis(r.ran.end - r.ran.begin);
    toolInside_ = runs.empty() ? 0 : toolInside_ / static_cast<double>(runs.size());
    clearLogs();
  }
  double ToolStartMillis() const { return millis(toolStart_); }
  double ToolInsideMillis() const { return toolInside_; }
  // Prints every tool run and turn of each run, in ms from the program's start.
  void Trace() { trace_ = true; }

  std::optional<Sample> Measure(const Command& command, Clock::duration handshakeDelay) {
    auto& tools = world_.Tools();
    tools.Scenario()["wg"]["handshakeDelayMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(handshakeDelay).count();
    tools.WriteScenario();
    clearLogs();

    std::string path = QUELMARIS_EXE;
    std::vector<std::string> args = command.args;
    if (const char* wrapper = std::getenv("CONNECT_BENCH_WRAPPER"); wrapper && *wrapper) {
      std::istringstream words(wrapper);
      std::vector<std::string> front{std::istream_iterator<std::string>(words), {}};
      front.push_back(path);
      args.insert(args.begin(), front.begin() + 1, front.end());
      path = front.front();
    }
    const Clock::time_point start = Clock::now();
    testsupport::RunningProgram program(path, args, env_);
    program.CloseStdin();
    std::optional<Clock::time_point> success;
    for (;;) {
      const bool exited = program.WaitFor(1ms);
      if (program.Out().find(command.successLine) != std::string::npos) {
        success = Clock::now();
        break;
      }
      if (exited || Clock::now() - start > 60s) break;
    }
    const auto result = program.Finish(60s);
    if (!success || result.exitStatus != 0) {
      std::fprintf(stderr, "%s failed (exit status %d):\n%s%s", command.name, result.exitStatus,
                   result.out.c_str(), result.err.c_str());
      return std::nullopt;
    }

    const auto runs = toolRuns();
    std::vector<Interval> world;
    Sample sample;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ToolRun& run = runs[i];
      world.push_back({run.ran.begin - toolStart_, run.ran.end});
      sample.toolRuns += run.ran.end <= *success ? 1 : 0;
      if (run.tool == "wg.exe" && run.args.size() == 3 && run.args[2] == "latest-handshakes" &&
          run.ran.end <= *success) {
        ++sample.handshakePolls;
      }
      if (run.tool != "wireguard.exe" || run.args.empty() ||
          run.args[0] != "/installtunnelservice") {
        continue;
      }
      // Until the handshake lands, or the tunnel goes first.
      Clock::time_point landed = run.ran.end + handshakeDelay;
      for (std::size_t j = i + 1; j < runs.size(); ++j) {
        if (runs[j].tool == "wireguard.exe") {
          landed = std::min(landed, runs[j].ran.begin - toolStart_);
          break;
        }
      }
      world.push_back({run.ran.end, landed});
    }
    for (const TurnTimingProxy* proxy : {&controlPlaneProxy_, &sitesProxy_, &relayProxy_}) {
      for (const Interval& turn : proxy->Turns()) world.push_back(turn);
    }
    if (trace_) {
      std::printf("  %s, handshake +%.0f ms:\n", command.name, millis(handshakeDelay));
      for (const ToolRun& run : runs) {
        std::string line = run.tool;
        for (const auto& arg : run.args) line.append(" ").append(arg, 0, 40);
        std::printf("    %7.1f %7.1f  %s\n", millis(run.ran.begin - start),
                    millis(run.ran.end - start), line.c_str());
      }
      const char* names[] = {"control plane", "sites", "relay"};
      int n = 0;
      for (const TurnTimingProxy* proxy : {&controlPlaneProxy_, &sitesProxy_, &relayProxy_}) {
        for (const Interval& turn : proxy->Turns()) {
          std::printf("    %7.1f %7.1f  turn of the %s\n", millis(turn.begin - start),
                      millis(turn.end - start), names[n]);
        }
        ++n;
      }
      std::printf("    %7.1f          success line\n", millis(*success - start));
    }
    sample.total = millis(*success - start);
    sample.world = millis(UnionLength(world, {start, *success}));
    sample.own = sample.total - sample.world;

    if (command.leavesAConnection) {
      auto disconnect = testsupport::RunProgram(QUELMARIS_EXE, {"disconnect"}, env_);
      if (disconnect.exitStatus != 0) {
        std::fprintf(stderr, "disconnect failed:\n%s%s", disconnect.out.c_str(),
                     disconnect.err.c_str());
        return std::nullopt;
      }
    }
    return sample;
  }

 private:
  void clearLogs() {
    world_.Tools().ClearCalls();
    std::remove((world_.Tools().WorldDir() + "/timings.jsonl").c_str());
    for (TurnTimingProxy* proxy : {&controlPlaneProxy_, &sitesProxy_, &relayProxy_}) {
      proxy->ClearTurns();
    }
  }

  std::vector<ToolRun> toolRuns() const {
    std::vector<ToolRun> runs;
    std::ifstream in(world_.Tools().WorldDir() + "/timings.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object()) continue;
      runs.push_back(
          {entry.value("tool", ""),
           entry.value("args", std::vector<std::string>{}),
           {fromMicros(entry.value("startUs", 0LL)), fromMicros(entry.value("endUs", 0LL))}});
    }
    std::sort(runs.begin(), runs.end(),
              [](const ToolRun& a, const ToolRun& b) { return a.ran.begin < b.ran.begin; });
    return runs;
  }

  testsupport::SandboxWorld world_;
  TurnTimingProxy controlPlaneProxy_{world_.ControlPlane().Port()};
  TurnTimingProxy sitesProxy_{static_cast<std::uint16_t>(
      std::stoi(world_.Sites().ProxyURL().substr(world_.Sites().ProxyURL().rfind(':') + 1)))};
  TurnTimingProxy relayProxy_{world_.Relay().Port()};
  testsupport::TempDir home_;
  Environment env_ = Environment::Empty();
  Clock::duration toolStart_{};
  double toolInside_ = 0;
  bool trace_ = false;
};

// Medians of one command with one kind of handshake.
struct Row {
  const Command* command;
  Clock::duration delay;
  double total, world, own, toolRuns, handshakePolls;
};

}  // namespace
}  // namespace quelmaris::bench

int main(int argc, char** argv) {
  using namespace quelmaris::bench;
  int runs = 5;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else {
      std::fprintf(stderr, "usage: connect_bench [--runs N] [--trace]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "connect_bench: installing a tunnel needs an elevated run; start it as root "
                 "(sudo %s)\n",
                 argv[0]);
    return 2;
  }

  Bench bench;
  if (trace) bench.Trace();
  if (!bench.LogIn()) return 1;
  bench.MeasureToolStart();
  std::printf("starting a fake tool: %.1f ms beyond the %.1f ms it times itself (median of %d)\n",
              bench.ToolStartMillis(), bench.ToolInsideMillis(), kCalibrationStarts);
  std::printf("%d runs per row; medians in ms\n\n", runs);
  std::printf("%-16s %-10s %9s %7s %7s %10s %9s\n", "command", "handshake", "to success", "world",
              "own", "tool runs", "wg polls");

  std::vector<Row> rows;
  for (const Command& command : kCommands) {
    for (Clock::duration delay : {Clock::duration{}, Clock::duration(kLateHandshake)}) {
      std::vector<double> total, world, own, toolRuns, polls;
      for (int i = 0; i < runs; ++i) {
        auto sample = bench.Measure(command, delay);
        if (!sample) return 1;
        total.push_back(sample->total);
        world.push_back(sample->world);
        own.push_back(sample->own);
        toolRuns.push_back(sample->toolRuns);
        polls.push_back(sample->handshakePolls);
      }
      Row row{&command,         delay,        median(total), median(world), median(own),
              median(toolRuns), median(polls)};
      rows.push_back(row);
      char handshake[32] = "at once";
      if (delay != Clock::duration{}) {
        std::snprintf(handshake, sizeof handshake, "+%.0f ms", millis(delay));
      }
      std::printf("%-16s %-10s %9.0f %7.0f %7.0f %10.0f %9.0f\n", command.name, handshake,
                  row.total, row.world, row.own, row.toolRuns, row.handshakePolls);
      std::fflush(stdout);
    }
  }

  std::printf("\n");
  bool allMet = true;
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    const double extra = rows[i + 1].total - rows[i].total;
    const bool met = extra <= millis(kLateHandshakeTarget);
    allMet = allMet && met;
    std::printf("%-16s handshake 300 ms late costs %+.0f ms (target <= %.0f ms): %s\n",
                rows[i].command->name, extra, millis(kLateHandshakeTarget),
                met ? "met" : "NOT MET");
  }
  double largestOwn = 0;
  for (const Row& row : rows) largestOwn = std::max(largestOwn, row.own);
  const bool ownMet = largestOwn <= millis(kOwnShareTarget);
  allMet = allMet && ownMet;
  std::printf("program's own share, largest median %.0f ms (target <= %.0f ms): %s\n", largestOwn,
              millis(kOwnShareTarget), ownMet ? "met" : "NOT MET");
  std::printf("all targets: %s\n", allMet ? "met" : "NOT MET");
  return 0;
}
