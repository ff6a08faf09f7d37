// Measures what the relay helper costs against its targets. 1,400-byte datagrams go from a local
// UDP sender through the relay helper process (the built program, run as "tcp-relay-helper" the
// way connect starts it), the test relay server and an echo gateway and back. Two baselines run
// beside it in the same run: the benchmark itself speaking WSS to the same relay server (the
// relay path minus the helper: what the helper alone costs), and the same payloads as
// length-prefixed messages over one plain TLS connection on loopback (fewer hops than any relay
// path can have).
//
// Figures: throughput (datagrams and bytes per second, 32 in flight), round-trip p50/p99 one at
// a time, CPU time per datagram of the helper against the direct client's per message and of
// the relay server and echo gateway (so the fixture is seen not to be the bottleneck), datagrams
// lost at half the measured maximum rate, the helper's resident and private memory after
// 100,000 datagrams, and the helper's CPU time and wake-ups while idle.
//
//   relay_bench [--runs N]   N runs, each with a fresh helper; prints every run and the medians
//
// RELAY_BENCH_HELPER_WRAPPER="valgrind --tool=callgrind" runs the helper under that program.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "base/time.h"
#include "bench_transports.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "direct_websocket.h"
#include "helper_process.h"
#include "securestore/store.h"
#include "support/fake_tools.h"
#include "support/relay_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/files.h"

namespace quelmaris::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1400;
constexpr int kLatencyRounds = 5000;
constexpr int kThroughputMessages = 30000;
constexpr int kWindow = 32;
constexpr auto kHalfRateDuration = 3s;
constexpr int kMemoryAfter = 100000;
constexpr auto kIdleWindow = 5s;
constexpr int kReceiveWaitMillis = 1000;
constexpr const char* kToken = "bench-token-7d1e";

// Relay against the direct WebSocket client: what must be met (floor), what is aimed at.
constexpr double kThroughputFloor = 0.7;
constexpr double kThroughputTarget = 0.9;
constexpr double kP99Floor = 2.0;
constexpr double kP99Target = 1.5;
constexpr double kCpuFloor = 1.5;
constexpr double kCpuTarget = 1.0;
constexpr double kMaxPrivateMiB = 4.0;
// The stop-file watch looks twice a second; anything beyond that is the relay's own.
constexpr double kStopFileWakeupsPerSecond = 2.0;
constexpr double kMaxIdleCpuPercent = 0.1;

struct Latency {
  double p50Micros = 0;
  double p99Micros = 0;
  int lost = 0;
};

struct Throughput {
  double datagramsPerSecond = 0;
  double bytesPerSecond = 0;
  int lost = 0;
};

struct HalfRate {
  double rate = 0;  // datagrams per second offered
  int sent = 0;
  int lost = 0;
  std::uint64_t droppedByHelper = 0;   // full receive buffer of the helper's UDP socket
  std::uint64_t droppedElsewhere = 0;  // full receive buffers of the other loopback UDP sockets
};

// Datagrams that loopback UDP sockets dropped for want of buffer space so far, by local port.
std::map<std::uint16_t, std::uint64_t> udpDrops() {
  std::map<std::uint16_t, std::uint64_t> drops;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field;
    fields >> slot >> local;
    std::string last;
    while (fields >> field) last = field;  // the drop count is the last column
    auto colon = local.find(':');
    if (colon == std::string::npos || last.empty()) continue;
    drops[static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))] +=
        std::stoull(last);
  }
  return drops;
}

std::uint64_t sumDrops(const std::map<std::uint16_t, std::uint64_t>& drops) {
  std::uint64_t total = 0;
  for (const auto& [port, count] : drops) total += count;
  return total;
}

struct Idle {
  double cpuPercent = 0;  // of one core
  double cpuTicks = 0;    // utime + stime over the window
  double wakeupsPerSecond = 0;
  std::size_t threads = 0;
};

// CPU time per datagram, in microseconds, of one side of a path over the measured phases.
struct Cpu {
  double oneByOne = 0;  // the latency phase
  double inFlight = 0;  // the throughput phase
  double all = 0;       // both together: every datagram carried
};

// One path (relay, direct WebSocket or TLS) measured in one run.
struct Path {
  Latency latency;
  Throughput throughput;
  Cpu client;   // the helper for the relay path, the benchmark's own client otherwise
  Cpu fixture;  // the relay server and the echo gateway together
};

struct Run {
  Path relay;
  Path direct;
  Path tls;
  Cpu sender;  // the benchmark's UDP sender and receiver on the relay path
  // The helper's threads going to sleep per datagram, one at a time and 32 in flight: each is
  // a wake-up the datagram waited for, and the figure hardly depends on other load.
  double sleepsPerDatagramOneByOne = 0;
  double sleepsPerDatagramInFlight = 0;
  HalfRate halfRate;
  double residentMiB = 0;
  double peakResidentMiB = 0;
  double privateMiB = 0;  // the process's own memory; the rest is mapped program and libraries
  int datagramsBeforeMemory = 0;
  Idle idle;
  std::string loadBefore;
  std::string loadAfter;
};

std::uint64_t threadCpuNanos() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<std::uint64_t>(used.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(used.tv_nsec);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Latency measureLatency(Transport& transport, const std::vector<std::uint8_t>& payload) {
  Latency latency;
  std::vector<std::uint8_t> reply;
  std::vector<double> rtts;
  rtts.reserve(kLatencyRounds);
  for (int i = 0; i < kLatencyRounds; ++i) {
    auto start = Clock::now();
    transport.Send(payload);
    if (!transport.Receive(reply, kReceiveWaitMillis)) {
      ++latency.lost;
      continue;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    latency.p50Micros = rtts[rtts.size() / 2];
    latency.p99Micros = rtts[rtts.size() * 99 / 100];
  }
  return latency;
}

Throughput measureThroughput(Transport& transport, const std::vector<std::uint8_t>& payload,
                             int messages) {
  Throughput throughput;
  std::vector<std::uint8_t> reply;
  int sent = 0;
  int received = 0;
  int inFlight = 0;
  auto start = Clock::now();
  while (received + throughput.lost < messages) {
    while (inFlight < kWindow && sent < messages) {
      transport.Send(payload);
      ++sent;
      ++inFlight;
    }
    if (transport.Receive(reply, kReceiveWaitMillis)) {
      ++received;
    } else {
      ++throughput.lost;
    }
    --inFlight;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  throughput.datagramsPerSecond = received / seconds;
  throughput.bytesPerSecond = throughput.datagramsPerSecond * static_cast<double>(kPayload);
  return throughput;
}

// CPU time of the parties of a path, read before and after a phase.
struct CpuClocks {
  std::function<std::uint64_t()> client;
  std::function<std::uint64_t()> fixture;
  std::function<std::uint64_t()> sender;
};

struct CpuSample {
  std::uint64_t client = 0;
  std::uint64_t fixture = 0;
  std::uint64_t sender = 0;
};

CpuSample sample(const CpuClocks& clocks) {
  return {clocks.client(), clocks.fixture(), clocks.sender ? clocks.sender() : 0};
}

double microsPer(std::uint64_t nanos, int datagrams) {
  return static_cast<double>(nanos) / 1000.0 / datagrams;
}

// Latency, then throughput, with the CPU each party spent on either phase.
void measurePath(Path& path, Cpu* sender, Transport& transport, const CpuClocks& clocks,
                 const std::vector<std::uint8_t>& payload,
                 const std::function<void()>& betweenPhases = {}) {
  const CpuSample start = sample(clocks);
  path.latency = measureLatency(transport, payload);
  const CpuSample middle = sample(clocks);
  if (betweenPhases) betweenPhases();
  const CpuSample resumed = sample(clocks);
  path.throughput = measureThroughput(transport, payload, kThroughputMessages);
  const CpuSample end = sample(clocks);
  auto fill = [&](Cpu& cpu, std::uint64_t CpuSample::*field) {
    const std::uint64_t first = middle.*field - start.*field;
    const std::uint64_t second = end.*field - resumed.*field;
    cpu.oneByOne = microsPer(first, kLatencyRounds);
    cpu.inFlight = microsPer(second, kThroughputMessages);
    cpu.all = microsPer(first + second, kLatencyRounds + kThroughputMessages);
  };
  fill(path.client, &CpuSample::client);
  fill(path.fixture, &CpuSample::fixture);
  if (sender) fill(*sender, &CpuSample::sender);
}

// Offers `rate` datagrams per second for a while, evenly paced in 1 ms steps, and counts the
// replies on a second thread.
HalfRate measureHalfRate(UdpTransport& transport, const std::vector<std::uint8_t>& payload,
                         double rate) {
  HalfRate result;
  result.rate = rate;
  const int total =
      static_cast<int>(rate * std::chrono::duration<double>(kHalfRateDuration).count());
  std::atomic<int> received{0};
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    std::vector<std::uint8_t> reply;
    for (;;) {
      if (transport.Receive(reply, 100)) {
        ++received;
      } else if (!sending.load()) {
        return;
      }
    }
  });
  const auto start = Clock::now();
  int sent = 0;
  for (int tick = 1; sent < total; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int due = std::min(total, static_cast<int>(elapsed * rate));
    for (; sent < due; ++sent) transport.Send(payload);
  }
  // The last replies get up to a second; what is missing after that is lost.
  for (int i = 0; i < 100 && received.load() < sent; ++i) std::this_thread::sleep_for(10ms);
  sending.store(false);
  receiver.join();
  result.sent = sent;
  result.lost = sent - received.load();
  return result;
}

Idle measureIdle(const ChildProcess& helper) {
  std::this_thread::sleep_for(1s);  // let the last replies and timers settle
  const auto before = helper.Usage();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kIdleWindow);
  const auto after = helper.Usage();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Idle idle;
  idle.cpuPercent = static_cast<double>(after.cpuNanos - before.cpuNanos) / (seconds * 1e9) * 100;
  idle.cpuTicks = static_cast<double>(after.cpuTicks - before.cpuTicks);
  idle.wakeupsPerSecond = static_cast<double>(after.wakeups - before.wakeups) / seconds;
  idle.threads = after.threads;
  return idle;
}

// The world the helper runs in: the relay server and its gateway, a fake system for the
// bypass route, and a stored session whose token the server accepts.
class HelperWorld {
 public:
  HelperWorld()
      : server_(testsupport::RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile,
                                                kToken, gateway_.Address()}) {
    world_.InstallSystemTools();
    // The session is sealed with a per-user key that the helper must find under the same home.
    home_.Set("HOME", root_.Path());
    auto store = securestore::Store::New(sys::JoinPath(world_.LocalAppData(), "QuelmarisVPN"));
    controlplane::Session session;
    session.AccessToken = SecretBytes(kToken);
    session.ExpiresAt = Time::Now().Add(24h);
    if (auto err = cli::saveSession(store, session)) {
      throw std::runtime_error("cannot store the session: " + err->Text());
    }
  }

  const testsupport::TestCA& CA() const { return ca_; }
  std::uint16_t ServerPort() const { return server_.Port(); }
  // CPU time of the relay server's and the echo gateway's threads so far.
  std::uint64_t FixtureCpuNanos() const {
    return static_cast<std::uint64_t>((server_.CpuTime() + gateway_.CpuTime()).count());
  }
  std::string ReadyFile() const { return root_.Join("runtime/tcp-relay-bench.ready"); }
  std::string StopFile() const { return root_.Join("runtime/tcp-relay-bench.stop"); }
  std::string LogFile() const { return root_.Join("tcp-relay.log"); }
  std::string Log() const { return sys::ReadFile(LogFile()).value_or(""); }

  std::unique_ptr<ChildProcess> StartHelper() const {
    (void)sys::RemoveFile(ReadyFile());
    (void)sys::RemoveFile(StopFile());
    testsupport::Environment env = testsupport::Environment::Current();
    world_.ApplyTo(env);
    env.Set("HOME", root_.Path());
    env.Set("SSL_CERT_FILE", ca_.CACertFile());
    std::vector<std::string> command{
        QUELMARIS_EXE, "tcp-relay-helper", "--url",        server_.URL("localhost"),
        "--listen",    "127.0.0.1:0",      "--ready-file", ReadyFile(),
        "--stop-file", StopFile()};
    // A profiler to run the helper under, for example "valgrind --tool=callgrind".
    if (const char* wrapper = std::getenv("RELAY_BENCH_HELPER_WRAPPER"); wrapper && *wrapper) {
      std::istringstream words(wrapper);
      std::vector<std::string> prefix{std::istream_iterator<std::string>(words), {}};
      command.insert(command.begin(), prefix.begin(), prefix.end());
    }
    const std::string program = command.front();
    command.erase(command.begin());
    return std::make_unique<ChildProcess>(program, command, env.Entries(), LogFile());
  }

  // The listen address from the ready file; nullopt when the helper ended or took too long.
  std::optional<std::string> WaitUntilReady(ChildProcess& helper) const {
    for (int i = 0; i < 150; ++i) {
      if (auto text = sys::ReadFile(ReadyFile())) {
        auto json = ParseJson(*text);
        std::string listen;
        if (json && !ReadMember(*json, "listenAddress", listen)) return listen;
      }
      if (helper.Wait(100ms)) return std::nullopt;
    }
    return std::nullopt;
  }

  // Asks the helper to end through its stop file, as disconnect does; its exit status.
  std::optional<int> StopHelper(ChildProcess& helper) const {
    (void)sys::WriteFile(StopFile(), "stop", 0600);
    return helper.Wait(5s);
  }

 private:
  testsupport::TestCA ca_;
  testsupport::EchoGateway gateway_;
  testsupport::RelayServer server_;
  testsupport::FakeWorld world_;
  testsupport::TempDir root_;
  testsupport::ScopedEnvironment home_;
};

std::optional<Run> runOnce(const HelperWorld& world, int number) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  auto helper = world.StartHelper();
  auto listen = world.WaitUntilReady(*helper);
  if (!listen) {
    std::fprintf(stderr, "the relay helper did not become ready:\n%s\n", world.Log().c_str());
    return std::nullopt;
  }
  Run run;
  run.loadBefore = loadAverage();
  int datagrams = 0;
  {
    UdpTransport udp(*listen);
    DirectWebSocketTransport direct(world.CA(), world.ServerPort(), kToken);
    TlsTransport tls(world.CA());
    const auto fixtureCpu = [&world] { return world.FixtureCpuNanos(); };
    const CpuClocks relayClocks{[&helper] { return helper->Usage().cpuNanos; }, fixtureCpu,
                                threadCpuNanos};
    const CpuClocks directClocks{threadCpuNanos, fixtureCpu, {}};
    const CpuClocks tlsClocks{threadCpuNanos, [] { return std::uint64_t{0}; }, {}};

    // Each path in turn, so that a change in the machine's load favours none of them much.
    std::uint64_t wakeupsAtStart = helper->Usage().wakeups;
    std::uint64_t wakeupsAtThroughput = 0;
    measurePath(run.relay, &run.sender, udp, relayClocks, payload, [&] {
      wakeupsAtThroughput = helper->Usage().wakeups;
      run.sleepsPerDatagramOneByOne =
          static_cast<double>(wakeupsAtThroughput - wakeupsAtStart) / kLatencyRounds;
    });
    run.sleepsPerDatagramInFlight =
        static_cast<double>(helper->Usage().wakeups - wakeupsAtThroughput) / kThroughputMessages;
    measurePath(run.direct, nullptr, direct, directClocks, payload);
    measurePath(run.tls, nullptr, tls, tlsClocks, payload);
    datagrams += kLatencyRounds + kThroughputMessages;

    const auto dropsBefore = udpDrops();
    run.halfRate = measureHalfRate(udp, payload, run.relay.throughput.datagramsPerSecond / 2);
    const auto dropsAfter = udpDrops();
    const auto helperPort =
        static_cast<std::uint16_t>(std::stoi(listen->substr(listen->rfind(':') + 1)));
    const auto helperDrops = [&](const auto& drops) {
      auto at = drops.find(helperPort);
      return at == drops.end() ? std::uint64_t{0} : at->second;
    };
    run.halfRate.droppedByHelper = helperDrops(dropsAfter) - helperDrops(dropsBefore);
    run.halfRate.droppedElsewhere =
        sumDrops(dropsAfter) - sumDrops(dropsBefore) - run.halfRate.droppedByHelper;
    datagrams += run.halfRate.sent;

    if (datagrams < kMemoryAfter) {
      measureThroughput(udp, payload, kMemoryAfter - datagrams);
      datagrams = kMemoryAfter;
    }
  }
  run.datagramsBeforeMemory = datagrams;
  run.residentMiB = static_cast<double>(helper->MemoryKiB("VmRSS")) / 1024;
  run.peakResidentMiB = static_cast<double>(helper->MemoryKiB("VmHWM")) / 1024;
  run.privateMiB = static_cast<double>(helper->MemoryKiB("RssAnon")) / 1024;
  run.idle = measureIdle(*helper);
  run.loadAfter = loadAverage();

  auto status = world.StopHelper(*helper);
  if (!status || *status != 0) {
    std::fprintf(stderr, "the relay helper did not end cleanly:\n%s\n", world.Log().c_str());
    return std::nullopt;
  }

  std::printf("run %d (load average %s before, %s after)\n", number, run.loadBefore.c_str(),
              run.loadAfter.c_str());
  auto line = [](const char* name, const Path& p) {
    std::printf(
        "  %-6s %8.0f datagrams/s %6.1f MB/s  p50 %6.1f us  p99 %7.1f us  lost %d  CPU/datagram "
        "%5.2f us (%5.2f one at a time, %5.2f in flight), fixture %5.2f us\n",
        name, p.throughput.datagramsPerSecond, p.throughput.bytesPerSecond / 1e6,
        p.latency.p50Micros, p.latency.p99Micros, p.throughput.lost + p.latency.lost, p.client.all,
        p.client.oneByOne, p.client.inFlight, p.fixture.all);
  };
  line("relay", run.relay);
  line("direct", run.direct);
  line("tls", run.tls);
  std::printf(
      "  (relay CPU is the helper's; its UDP sender in this process spent %.2f us/datagram)\n",
      run.sender.all);
  std::printf("  helper sleeps per datagram: %.2f one at a time, %.2f with %d in flight\n",
              run.sleepsPerDatagramOneByOne, run.sleepsPerDatagramInFlight, kWindow);
  std::printf(
      "  half rate %.0f datagrams/s: %d sent, %d lost (dropped by the helper's socket %llu, "
      "by other UDP sockets %llu)\n",
      run.halfRate.rate, run.halfRate.sent, run.halfRate.lost,
      static_cast<unsigned long long>(run.halfRate.droppedByHelper),
      static_cast<unsigned long long>(run.halfRate.droppedElsewhere));
  std::printf("  helper after %d datagrams: VmRSS %.1f MiB (peak %.1f MiB, private %.1f MiB)\n",
              run.datagramsBeforeMemory, run.residentMiB, run.peakResidentMiB, run.privateMiB);
  std::printf("  helper idle %.0f s: CPU %.3f%% (%.0f ticks), %.1f wake-ups/s, %zu threads\n",
              std::chrono::duration<double>(kIdleWindow).count(), run.idle.cpuPercent,
              run.idle.cpuTicks, run.idle.wakeupsPerSecond, run.idle.threads);
  std::fflush(stdout);
  return run;
}

double median(const std::vector<Run>& runs, const std::function<double(const Run&)>& figure) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(figure(run));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// "floor >= 0.7 met, target >= 0.9 NOT MET"
void ratioLine(const char* name, double value, bool atLeast, double floor, double target) {
  auto ok = [&](double bound) { return atLeast ? value >= bound : value <= bound; };
  const char* op = atLeast ? ">=" : "<=";
  std::printf("  %-30s %6.2f  floor %s %.1f %-7s  target %s %.1f %s\n", name, value, op, floor,
              verdict(ok(floor)), op, target, verdict(ok(target)));
}

}  // namespace
}  // namespace quelmaris::bench

int main(int argc, char** argv) {
  using namespace quelmaris::bench;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: relay_bench [--runs N]\n");
      return 2;
    }
  }

  HelperWorld world;
  std::vector<Run> results;
  std::printf(
      "%zu-byte payloads: %d round trips one at a time, %d with %d in flight, %.0f s at "
      "half the relay's rate, memory after %d datagrams, %.0f s idle\n",
      kPayload, kLatencyRounds, kThroughputMessages, kWindow,
      std::chrono::duration<double>(kHalfRateDuration).count(), kMemoryAfter,
      std::chrono::duration<double>(kIdleWindow).count());
  for (int i = 1; i <= runs; ++i) {
    auto run = runOnce(world, i);
    if (!run) return 1;
    results.push_back(*run);
  }

  auto m = [&](const std::function<double(const Run&)>& figure) { return median(results, figure); };
  const double throughputRatio = m([](const Run& r) {
    return r.relay.throughput.datagramsPerSecond / r.direct.throughput.datagramsPerSecond;
  });
  const double p50Ratio =
      m([](const Run& r) { return r.relay.latency.p50Micros / r.direct.latency.p50Micros; });
  const double p99Ratio =
      m([](const Run& r) { return r.relay.latency.p99Micros / r.direct.latency.p99Micros; });
  const double cpuRatio = m([](const Run& r) { return r.relay.client.all / r.direct.client.all; });
  const double tlsThroughputRatio = m([](const Run& r) {
    return r.relay.throughput.datagramsPerSecond / r.tls.throughput.datagramsPerSecond;
  });
  const double tlsP99Ratio =
      m([](const Run& r) { return r.relay.latency.p99Micros / r.tls.latency.p99Micros; });
  const double lost = m([](const Run& r) { return r.halfRate.lost; });
  const double privateMiB = m([](const Run& r) { return r.privateMiB; });
  const double idleCpu = m([](const Run& r) { return r.idle.cpuPercent; });
  const double wakeups = m([](const Run& r) { return r.idle.wakeupsPerSecond; });
  // One wake-up more than the stop-file watch allows for a window that starts between ticks.
  const double wakeupLimit =
      kStopFileWakeupsPerSecond + 1 / std::chrono::duration<double>(kIdleWindow).count();

  std::printf("%s of %d run(s):\n", runs > 1 ? "medians" : "result", runs);
  std::printf("  %-6s %9s %7s %8s %8s %12s %12s\n", "path", "dgram/s", "MB/s", "p50 us", "p99 us",
              "CPU us/dgram", "fixture us");
  auto row = [&](const char* name, Path Run::*path) {
    std::printf("  %-6s %9.0f %7.1f %8.1f %8.1f %12.2f %12.2f\n", name,
                m([&](const Run& r) { return (r.*path).throughput.datagramsPerSecond; }),
                m([&](const Run& r) { return (r.*path).throughput.bytesPerSecond; }) / 1e6,
                m([&](const Run& r) { return (r.*path).latency.p50Micros; }),
                m([&](const Run& r) { return (r.*path).latency.p99Micros; }),
                m([&](const Run& r) { return (r.*path).client.all; }),
                m([&](const Run& r) { return (r.*path).fixture.all; }));
  };
  row("relay", &Run::relay);
  row("direct", &Run::direct);
  row("tls", &Run::tls);
  std::printf(
      "  helper: private %.1f MiB, VmRSS %.1f MiB; sleeps per datagram %.2f one at a "
      "time, %.2f in flight\n",
      privateMiB, m([](const Run& r) { return r.residentMiB; }),
      m([](const Run& r) { return r.sleepsPerDatagramOneByOne; }),
      m([](const Run& r) { return r.sleepsPerDatagramInFlight; }));
  std::printf("  relay/tls: throughput %.2f, p99 %.2f (for reference; fewer hops)\n",
              tlsThroughputRatio, tlsP99Ratio);
  ratioLine("throughput relay/direct", throughputRatio, true, kThroughputFloor, kThroughputTarget);
  ratioLine("p99 relay/direct", p99Ratio, false, kP99Floor, kP99Target);
  ratioLine("CPU/datagram helper/direct", cpuRatio, false, kCpuFloor, kCpuTarget);
  std::printf("  %-30s %6.2f  (for reference)\n", "p50 relay/direct", p50Ratio);
  std::printf("  %-30s %6.0f  target 0 %s\n", "lost at half rate", lost, verdict(lost == 0));
  std::printf("  %-30s %6.1f  target <= %.0f %s\n", "helper private MiB", privateMiB,
              kMaxPrivateMiB, verdict(privateMiB <= kMaxPrivateMiB));
  std::printf("  %-30s %6.3f  target <= %.1f %s\n", "idle CPU %", idleCpu, kMaxIdleCpuPercent,
              verdict(idleCpu <= kMaxIdleCpuPercent));
  std::printf("  %-30s %6.1f  target <= %.1f (stop-file watch) %s\n", "idle wake-ups/s", wakeups,
              wakeupLimit, verdict(wakeups <= wakeupLimit));
  return 0;
}
