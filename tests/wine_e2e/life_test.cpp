// The whole life of a connection run by the Windows build under Wine, step by step beside the
// Linux build in a world of the same kind: every step's standard output, standard error and exit
// status, the tool starts and the control-plane requests it made must be those of the Linux
// build once the legitimate differences are named (wine_e2e/normalise.h). The steps build on
// each other and run in the order written, in one process that holds both worlds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/time.h"
#include "support/fake_tools.h"
#include "wine_e2e/normalise.h"
#include "wine_e2e/sides.h"

namespace quelmaris::wine_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeResponse;

// The start of every blob of the Data Protection API: version 1, then the provider, which is
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb} on Windows; Wine's crypt32 writes its own mark there.
constexpr std::string_view kDpapiVersion("\x01\x00\x00\x00", 4);
constexpr std::string_view kWindowsProvider(
    "\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 16);
constexpr std::string_view kWineProvider("Wine Crypt32 ok\0", 16);

const std::vector<std::string> kConnect = {"connect", "--region", "hk", "--allow-default-route"};
const std::vector<std::string> kForced = {"connect", "--region", "hk", "--allow-default-route",
                                          "--force-tcp-fallback"};

struct Both {
  Outcome onLinux;
  Outcome underWine;
};

std::string describe(const Outcome& o) {
  std::ostringstream text;
  text << "status " << o.exitStatus << (o.timedOut ? " (timed out)" : "") << "\n--- stdout\n"
       << o.out << "--- stderr\n"
       << o.err;
  return text.str();
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sends each datagram to `address` ("127.0.0.1:<port>") and waits for it to come back as it was.
std::vector<std::string> echoThrough(const std::string& address,
                                     const std::vector<std::size_t>& sizes) {
  std::vector<std::string> problems;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  const auto colon = address.rfind(':');
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &target.sin_addr);
  target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  for (std::size_t size : sizes) {
    std::string datagram(size, '\0');
    for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<char>((i * 7 + size) & 0xff);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof target);
    bool back = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!back && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 200) != 1) continue;
      std::string reply(70000, '\0');
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n < 0) break;
      reply.resize(static_cast<std::size_t>(n));
      back = reply == datagram;
    }
    if (!back) problems.push_back("datagram of " + std::to_string(size) + " bytes not echoed");
  }
  ::close(fd);
  return problems;
}

class WineLife : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    auto settings = WineSettings::FromEnvironment(error);
    if (!settings) {
      setupError_ = error;
      return;
    }
    try {
      onLinux_ = std::make_unique<LinuxSide>();
      underWine_ = std::make_unique<WineSide>(*settings);
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    for (Side* side : sides()) {
      if (side == nullptr) continue;
      for (pid_t pid : side->Helpers()) ::kill(pid, SIGKILL);
    }
    underWine_.reset();
    onLinux_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    ASSERT_TRUE(onLinux_ && underWine_);
  }
  // What a step left in either world's logs is its own; the next step starts afresh.
  void TearDown() override {
    for (Side* side : sides()) {
      if (side == nullptr) continue;
      side->World().Tools().ClearCalls();
      side->World().ControlPlane().ClearRequests();
    }
  }

  static std::vector<Side*> sides() { return {onLinux_.get(), underWine_.get()}; }
  static LinuxSide& onLinux() { return *onLinux_; }
  static WineSide& underWine() { return *underWine_; }

  // Both builds run the same command at the same time, each in its world.
  static Both RunBoth(const std::vector<std::string>& args, const std::string& input = {}) {
    auto linuxRun = std::async(std::launch::async, [&] { return onLinux().Run(args, input); });
    Outcome wine = underWine().Run(args, input);
    return {linuxRun.get(), std::move(wine)};
  }

  static std::string N(const std::string& text, Side& side, bool keys = false) {
    return Normalise(text, side, runStart_, keys);
  }

  // The step as both builds ran it: same output, same errors, same status; the same tools
  // started with the same arguments and input; the same requests to the control plane.
  static void ExpectSame(const Both& both) {
    const Outcome& l = both.onLinux;
    const Outcome& w = both.underWine;
    EXPECT_EQ(N(w.out, underWine()), N(l.out, onLinux())) << "standard output differs";
    EXPECT_EQ(N(w.err, underWine()), N(l.err, onLinux())) << "standard error differs";
    EXPECT_EQ(w.exitStatus, l.exitStatus);
    EXPECT_FALSE(w.timedOut);
    EXPECT_EQ(ToolStarts(underWine()), ToolStarts(onLinux()));
    EXPECT_EQ(Requests(underWine()), Requests(onLinux()));
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "Linux build:\n"
                    << describe(l) << "\nWindows build under Wine:\n"
                    << describe(w);
    }
  }

  // Each tool start: the tool, its arguments and its input (keys named). Under Wine the program
  // must have taken every tool from its fixed place, never from the search path.
  static std::vector<std::string> ToolStarts(Side& side) {
    std::vector<std::string> starts;
    for (const auto& call : side.World().Tools().Calls()) {
      if (&side == underWine_.get()) {
        EXPECT_EQ(call.program, WineSide::ToolPath(call.tool)) << call.tool;
      }
      std::string line = call.tool;
      for (const auto& arg : call.args) line += " [" + N(arg, side, true) + "]";
      line += " <" + N(call.input, side, true) + ">";
      starts.push_back(line);
    }
    return starts;
  }

  // Each request: method, target, the headers the client sets itself, and the body (keys
  // named).
  static std::vector<std::string> Requests(Side& side) {
    std::vector<std::string> requests;
    for (const auto& request : side.World().ControlPlane().Requests()) {
      std::string line = request.method + " " + request.target;
      for (const char* header : {"Authorization", "Content-Type", "User-Agent"}) {
        line += std::string(" ") + header + "=" + request.Header(header).value_or("-");
      }
      line += " " + N(request.body, side, true);
      requests.push_back(line);
    }
    return requests;
  }

  // A record written by the Windows build is a blob of the Data Protection API, not the JSON
  // (nor any secret of it) in the clear; decrypted, it is what the Linux build stored.
  static void ExpectProtectedRecord(const std::string& name) {
    const std::string blob = readFile(underWine().StoreDir() + "/" + name + ".dpapi");
    ASSERT_GE(blob.size(), kDpapiVersion.size() + kWindowsProvider.size()) << name;
    const std::string provider = blob.substr(kDpapiVersion.size(), kWindowsProvider.size());
    EXPECT_TRUE(blob.starts_with(kDpapiVersion) &&
                (provider == kWindowsProvider || provider == kWineProvider))
        << name << " is not a DPAPI blob";
    EXPECT_TRUE(nlohmann::json::parse(blob, nullptr, false).is_discarded()) << name;
    const nlohmann::json record = underWine().Record(name);
    ASSERT_TRUE(record.is_object()) << name << " does not decrypt";
    for (const auto& [member, value] : record.items()) {
      if (!value.is_string() || value.get<std::string>().size() < 8) continue;
      EXPECT_EQ(blob.find(value.get<std::string>()), std::string::npos)
          << name << " shows its member " << member << " in the clear";
    }
    EXPECT_EQ(Comparable(record, underWine()), Comparable(onLinux().Record(name), onLinux()))
        << name;
  }

  // A decrypted record with what differs between the worlds named: the digest (of a
  // configuration holding each world's own private key) after checking it against the
  // configuration the tunnel service read, and the relay helper's process id.
  static std::string Comparable(nlohmann::json record, Side& side) {
    if (record.contains("configurationDigest")) {
      const auto installed = side.World().Tools().InstalledConfig();
      EXPECT_EQ(record["configurationDigest"], Sha256Hex(installed.value_or("")));
      record["configurationDigest"] = "<digest>";
    }
    if (record.contains("tcpRelayPid")) {
      EXPECT_GT(record["tcpRelayPid"].get<std::int64_t>(), 0);
      record["tcpRelayPid"] = "<pid>";
    }
    return N(record.dump(), side, true);
  }

  // What a failed connect leaves: no tunnel service, no control-plane route, no relay helper,
  // no connection record, no configuration file.
  static void ExpectNothingLeft(Side& side) {
    auto& tools = side.World().Tools();
    EXPECT_EQ(tools.ServiceState(), "");
    EXPECT_EQ(tools.Routes(), std::vector<std::string>{});
    EXPECT_TRUE(NoHelperLeft(side));
    EXPECT_FALSE(fs::exists(side.StoreDir() + "/connection.dpapi"));
    EXPECT_FALSE(fs::exists(side.RuntimeDir() + "/QuelmarisVPN.conf"));
  }

  // No relay helper of the side runs any more; a process that was just ended may take a moment
  // to leave the process table (under Wine, its wine process).
  static bool NoHelperLeft(const Side& side) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!side.Helpers().empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The listen address in the running helper's ready file.
  static std::string HelperAddress(Side& side) {
    for (const auto& name : filesIn(side.RuntimeDir())) {
      if (!name.ends_with(".ready")) continue;
      auto ready = nlohmann::json::parse(readFile(side.RuntimeDir() + "/" + name), nullptr, false);
      if (ready.is_object()) return ready.value("listenAddress", "");
    }
    return "";
  }

  // What the relay helper showed of itself and of the relay: its ready file, the configuration
  // that points the tunnel at it, and its opening request to the relay server, headers in the
  // order they were sent.
  static std::vector<std::string> HelperView(Side& side) {
    const std::string helper = HelperAddress(side);
    auto named = [&](std::string text) {
      for (auto at = text.find(helper); !helper.empty() && at != std::string::npos;
           at = text.find(helper)) {
        text.replace(at, helper.size(), "<helper>");
      }
      return N(text, side, true);
    };
    std::vector<std::string> view;
    for (const auto& name : filesIn(side.RuntimeDir())) {
      if (name.ends_with(".ready"))
        view.push_back(name + ": " + named(readFile(side.RuntimeDir() + "/" + name)));
    }
    view.push_back(named(side.World().Tools().InstalledConfig().value_or("none")));
    const std::string relayHost = "localhost:" + std::to_string(side.World().Relay().Port());
    for (const auto& handshake : side.World().Relay().Handshakes()) {
      const auto& names = handshake.headerNames;
      std::string line = handshake.target + " " +
                         (handshake.host == relayHost ? "<relay host>" : handshake.host) + " " +
                         handshake.authorization;
      for (const auto& name : names) line += " " + name;
      view.push_back(line);
    }
    return view;
  }

  static inline std::unique_ptr<LinuxSide> onLinux_;
  static inline std::unique_ptr<WineSide> underWine_;
  static inline std::string setupError_;
  static inline const Time runStart_ = Time::Now();
};

TEST_F(WineLife, Step01_Login) {
  const auto scenario = onLinux().World().ControlPlane().Scenario();
  ExpectSame(
      RunBoth({"login", "--email", scenario.email, "--password-stdin"}, scenario.password + "\n"));
  ExpectProtectedRecord("session");
}

TEST_F(WineLife, Step02_Regions) { ExpectSame(RunBoth({"regions"})); }

TEST_F(WineLife, Step03_ConnectTest) {
  ExpectSame(RunBoth({"connect-test", "--region", "hk"}));
  ExpectProtectedRecord("identity");
  for (Side* side : sides()) {
    EXPECT_EQ(side->World().Tools().ServiceState(), "");
    EXPECT_EQ(filesIn(side->RuntimeDir()), std::vector<std::string>{});
  }
}

TEST_F(WineLife, Step04_ConnectOverUDP) {
  ExpectSame(RunBoth(kConnect));
  ExpectProtectedRecord("connection");
  // The configuration the tunnel service read; the file itself is gone.
  auto installed = [](Side& side) {
    return N(side.World().Tools().InstalledConfig().value_or("none"), side, true);
  };
  EXPECT_EQ(installed(underWine()), installed(onLinux()));
  for (Side* side : sides()) {
    EXPECT_EQ(side->World().Tools().ServiceState(), "RUNNING");
    EXPECT_EQ(filesIn(side->RuntimeDir()), std::vector<std::string>{});
  }
}

TEST_F(WineLife, Step05_Status) { ExpectSame(RunBoth({"status"})); }

TEST_F(WineLife, Step06_StatusJSON) { ExpectSame(RunBoth({"status", "--json"})); }

TEST_F(WineLife, Step07_Heartbeat) { ExpectSame(RunBoth({"heartbeat"})); }

TEST_F(WineLife, Step08_Renew) {
  ExpectSame(RunBoth({"renew", "--allow-default-route"}));
  ExpectProtectedRecord("connection");
}

TEST_F(WineLife, Step09_LeakCheck) { ExpectSame(RunBoth({"leak-check"})); }

TEST_F(WineLife, Step10_Diagnostics) { ExpectSame(RunBoth({"diagnostics"})); }

TEST_F(WineLife, Step11_Disconnect) {
  ExpectSame(RunBoth({"disconnect"}));
  for (Side* side : sides()) {
    EXPECT_EQ(side->World().Tools().ServiceState(), "");
    EXPECT_EQ(side->World().Tools().Routes(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(side->StoreDir() + "/connection.dpapi"));
    EXPECT_EQ(filesIn(side->RuntimeDir()), std::vector<std::string>{});
  }
}

TEST_F(WineLife, Step12_ConnectThroughTheRelay) {
  ExpectSame(RunBoth(kForced));
  ExpectProtectedRecord("connection");
  EXPECT_EQ(HelperView(underWine()), HelperView(onLinux()));
  for (Side* side : sides()) {
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    auto& relay = side->World().Relay();
    EXPECT_EQ(side->Helpers().size(), 1u);
    EXPECT_TRUE(relay.WaitForSessions(1, 5s));
    // The tunnel's handshake went through the helper and the relay server.
    EXPECT_FALSE(relay.ReceivedSizes().empty());
    const std::string address = HelperAddress(*side);
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    const auto before = relay.ReceivedSizes().size();
    EXPECT_EQ(echoThrough(address, {1, 512, 1400, 9000}), std::vector<std::string>{});
    const auto sizes = relay.ReceivedSizes();
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + static_cast<long>(before), sizes.end()),
              (std::vector<std::size_t>{1, 512, 1400, 9000}));
  }
}

TEST_F(WineLife, Step13_StatusJSONThroughTheRelay) { ExpectSame(RunBoth({"status", "--json"})); }

TEST_F(WineLife, Step14_DisconnectStopsTheHelper) {
  ExpectSame(RunBoth({"disconnect"}));
  std::vector<std::string> ends;
  for (Side* side : sides()) {
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    EXPECT_TRUE(NoHelperLeft(*side));
    auto end = side->World().Relay().WaitForClientClose(5s);
    ends.push_back(end ? std::to_string(end->code) + " " + end->reason : "none");
    EXPECT_TRUE(side->World().Relay().WaitForNoSessions(5s));
    // The helpers' log is kept across runs; nothing else stays.
    EXPECT_EQ(filesIn(side->RuntimeDir()), std::vector<std::string>{"tcp-relay.log"});
  }
  // The helper ended the same way in both builds.
  EXPECT_EQ(ends[1], ends[0]);
  EXPECT_EQ(N(readFile(underWine().RuntimeDir() + "/tcp-relay.log"), underWine()),
            N(readFile(onLinux().RuntimeDir() + "/tcp-relay.log"), onLinux()));
}

// A record without the stop file the program itself makes names no helper of ours: disconnect
// stops none and says so, the same in both builds. With its own record back, the next
// disconnect stops the helper as usual.
TEST_F(WineLife, Step15_ARecordWithoutItsStopFileStopsNoHelper) {
  ExpectSame(RunBoth(kForced));
  std::vector<nlohmann::json> records;
  for (Side* side : sides()) {
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    ASSERT_EQ(side->Helpers().size(), 1u);
    ASSERT_TRUE(side->World().Relay().WaitForSessions(2, 5s));
    auto record = side->Record("connection");
    ASSERT_TRUE(record.is_object() && record.contains("tcpRelayStopFile"));
    records.push_back(record);
    record.erase("tcpRelayStopFile");
    ASSERT_TRUE(side->SaveRecord("connection", record));
  }
  const Both forged = RunBoth({"disconnect"});
  ExpectSame(forged);
  EXPECT_NE(forged.onLinux.err.find("未停止任何备用通道进程"), std::string::npos)
      << forged.onLinux.err;
  for (std::size_t i = 0; i < records.size(); ++i) {
    Side* side = sides()[i];
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    EXPECT_EQ(side->Helpers().size(), 1u);
    ASSERT_TRUE(side->SaveRecord("connection", records[i]));
  }
  ExpectSame(RunBoth({"disconnect"}));
  for (Side* side : sides()) {
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    EXPECT_TRUE(NoHelperLeft(*side));
  }
}

TEST_F(WineLife, Step16_InstallFails) {
  for (Side* side : sides()) {
    side->World().Tools().AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                                       {FakeResponse::Failure(1, "service manager refused\r\n")});
  }
  ExpectSame(RunBoth(kConnect));
  for (Side* side : sides()) {
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    ExpectNothingLeft(*side);
    auto& tools = side->World().Tools();
    tools.Scenario()["rules"] = nlohmann::json::array();
    tools.WriteScenario();
  }
}

TEST_F(WineLife, Step17_NoConnectivityAndNoRelay) {
  for (Side* side : sides()) {
    side->World().Sites().SetDefault(testsupport::ConnectivitySites::Page(500, 1000));
    side->World().ControlPlane().Configure(
        [](testsupport::FakeScenario& s) { s.tcpFallbackURL.clear(); });
  }
  ExpectSame(RunBoth(kConnect));
  for (Side* side : sides()) {
    SCOPED_TRACE(side == underWine_.get() ? "under Wine" : "on Linux");
    ExpectNothingLeft(*side);
    side->World().Sites().SetDefault(testsupport::ConnectivitySites::Page(200, 1024));
    const std::string relay = side->World().RelayURL();
    side->World().ControlPlane().Configure(
        [&relay](testsupport::FakeScenario& s) { s.tcpFallbackURL = relay; });
  }
}

// Its 45-second pause is paid once: both builds wait at the same time.
TEST_F(WineLife, Step18_ServerTest) { ExpectSame(RunBoth({"server-test", "--region", "hk"})); }

TEST_F(WineLife, Step19_Logout) {
  ExpectSame(RunBoth({"logout"}));
  for (Side* side : sides()) EXPECT_FALSE(fs::exists(side->StoreDir() + "/session.dpapi"));
}

}  // namespace
}  // namespace quelmaris::wine_e2e
