// The relay run again and again on one kept local socket, as the helper heals it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "relay_harness.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quelmaris::tcprelay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRouting;
using testing::Pattern;
using testing::UdpPeer;
using testing::WaitForFile;

// Shared by the server and every run, so each handshake is accepted.
constexpr const char* kToken = "kept-token";

// One run on its own thread, with what it reports.
class KeptRun {
 public:
  // Starts runRelay at once on an async thread, with the shared kept socket, a RunEnding to fill
  // and a callback that counts connections. options and kept are held by reference, so both must
  // outlive the run.
  KeptRun(const Options& options, FakeRouting& routing, KeptLocalSocket& kept)
      : ctx_(Context::Background().WithCancel()) {
    result_ = std::async(std::launch::async, [this, &options, &kept, hooks = routing.Hooks()] {
      // The callback is passed by pointer; declaring it inside the task keeps it alive until
      // runRelay returns.
      const std::function<void()> connected = [this] { ++connectedCalls_; };
      return runRelay(ctx_, options, hooks, &kept, &ending_, &connected);
    });
  }
  // Cancels first so that a connected run ends, then waits, so the thread never outlives ctx_,
  // ending_ or connectedCalls_, which it writes.
  ~KeptRun() {
    ctx_.Cancel();
    if (result_.valid()) result_.wait();
  }
  void Cancel() { ctx_.Cancel(); }
  // nullopt means the run has not ended yet; otherwise the status runRelay returned, where an
  // empty status is a clean end. get() uses up the future, so Wait cannot be called again after it
  // has given a result.
  std::optional<Status> Wait(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  // Valid once Wait returned.
  const RunEnding& Ending() const { return ending_; }
  // Meaningful only after Wait returned a result, once the thread has stopped writing it.
  int ConnectedCalls() const { return connectedCalls_; }

 private:
  Context ctx_;
  RunEnding ending_;
  int connectedCalls_ = 0;
  std::future<Status> result_;
};

class KeptRelayTest : public ::testing::Test {
 protected:
  // The server uses TLS with the CA's leaf and forwards to the echo gateway; both members are
  // declared before server_, so they are built first. The ready and stop files go into a runtime
  // subdirectory of the temp dir.
  KeptRelayTest()
      : server_(testsupport::RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile,
                                                kToken, gateway_.Address()}) {
    options_.URL = server_.URL("localhost");
    options_.Token = SecretBytes(kToken);
    options_.ReadyFile = dir_.Join("runtime/tcp-relay-k.ready");
    options_.StopFile = dir_.Join("runtime/tcp-relay-k.stop");
  }

  // Reads the ready file for up to 10s and takes the loopback listen address from its first JSON
  // field; regex_search with ^ checks only the start, so any later fields are ignored. On failure
  // it records a test failure and returns "".
  std::string WaitUntilReady() {
    auto text = WaitForFile(options_.ReadyFile, 10s);
    if (!text) {
      ADD_FAILURE() << "no ready file";
      return {};
    }
    std::smatch match;
    static const std::regex shape(R"re(^\{"listenAddress":"(127\.0\.0\.1:[0-9]+)",)re");
    if (!std::regex_search(*text, match, shape)) {
      ADD_FAILURE() << "ready file: " << *text;
      return {};
    }
    return match[1].str();
  }

  // Sends a seeded pattern and expects the same bytes back within 5s through relay, server and
  // gateway; false on a send failure, a timeout or different bytes.
  bool RoundTrip(const std::string& listen, std::size_t size, std::uint8_t seed) {
    const auto payload = Pattern(size, seed);
    if (!peer_.SendTo(listen, payload)) return false;
    auto reply = peer_.Receive(5s);
    return reply && *reply == payload;
  }

  // True only when the address resolves and a fresh bind to it fails; an address that does not
  // resolve counts as free.
  static bool PortTaken(const std::string& listen) {
    auto address = resolveUDPAddress(listen);
    return address && !UDPSocket::Bind(*address).has_value();
  }

  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_{ca_};
  testsupport::TempDir dir_;
  testsupport::EchoGateway gateway_;
  testsupport::RelayServer server_;
  FakeRouting routing_;
  UdpPeer peer_;
  Options options_;
};

TEST_F(KeptRelayTest, TheNextRunUsesTheSamePortAndDropsWhatArrivedMeanwhile) {
  KeptLocalSocket kept;
  // A new kept socket has no address until a run binds it.
  EXPECT_FALSE(kept.Address().has_value());
  std::string listen;
  {
    KeptRun first(options_, routing_, kept);
    listen = WaitUntilReady();
    ASSERT_FALSE(listen.empty());
    ASSERT_TRUE(kept.Address().has_value());
    EXPECT_EQ(kept.Address()->String(), listen);
    EXPECT_TRUE(RoundTrip(listen, 100, 1));

    // Resetting the connection ends the first run with an error, while the kept socket stays
    // bound.
    server_.Drop();
    auto result = first.Wait(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << "a reset is an error of the run";
    EXPECT_TRUE(first.Ending().connected);
    EXPECT_FALSE(first.Ending().stopped);
    EXPECT_EQ(first.ConnectedCalls(), 1);
  }
  // The ready file goes away with each run, even though the socket lives on.
  EXPECT_FALSE(sys::FileExists(options_.ReadyFile));
  // Between runs the port stays held, and what WireGuard sends meanwhile goes nowhere.
  EXPECT_TRUE(PortTaken(listen));
  ASSERT_TRUE(peer_.SendTo(listen, Pattern(777, 9)));
  EXPECT_FALSE(peer_.Receive(300ms).has_value());

  // The next run may be told another address: the kept socket wins.
  options_.ListenAddress = "127.0.0.1:1";
  KeptRun second(options_, routing_, kept);
  EXPECT_EQ(WaitUntilReady(), listen);
  EXPECT_TRUE(RoundTrip(listen, 200, 2));
  // Both runs' datagrams arrived, but not the 777 bytes sent between the runs.
  EXPECT_EQ(server_.ReceivedSizes(), (std::vector<std::size_t>{100, 200}));
  // Only the first run has ended so far.
  EXPECT_EQ(routing_.removals, 1) << "each run's route goes with it";

  ASSERT_FALSE(sys::WriteFile(options_.StopFile, "stop", 0600));
  auto result = second.Wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(second.Ending().connected);
  EXPECT_TRUE(second.Ending().stopped);
  EXPECT_EQ(routing_.removals, 2);
  EXPECT_TRUE(PortTaken(listen));

  // Replacing kept destroys the old socket, which frees the port.
  kept = KeptLocalSocket();
  EXPECT_FALSE(PortTaken(listen)) << "the port is given back with the kept socket";
}

TEST_F(KeptRelayTest, HowARunEndedIsReported) {
  struct Case {
    const char* what;
    std::function<void(KeptRun&)> end;
    bool error;
    bool stopped;
  };
  // Close codes 1000 and 1001 end a run cleanly, 1011 and a reset end it with an error, and only
  // cancel and the stop file mark it as stopped.
  const std::vector<Case> cases = {
      {"normal close", [&](KeptRun&) { server_.SendClose(1000, "bye"); }, false, false},
      {"going away", [&](KeptRun&) { server_.SendClose(1001, "bye"); }, false, false},
      {"server error", [&](KeptRun&) { server_.SendClose(1011, "oops"); }, true, false},
      {"reset", [&](KeptRun&) { server_.Drop(); }, true, false},
      {"context", [](KeptRun& run) { run.Cancel(); }, false, true},
      {"stop file",
       [&](KeptRun&) { ASSERT_FALSE(sys::WriteFile(options_.StopFile, "stop", 0600)); }, false,
       true},
  };
  KeptLocalSocket kept;
  std::string first;
  // Every case reuses the same kept socket and must get the same port. The previous case's stop
  // file is removed first, because it would end the new run at once.
  for (const auto& c : cases) {
    (void)sys::RemoveFile(options_.StopFile);
    KeptRun run(options_, routing_, kept);
    const std::string listen = WaitUntilReady();
    if (first.empty()) first = listen;
    EXPECT_EQ(listen, first) << c.what;
    // Waiting for the session makes sure each ending hits an open connection, not the opening.
    ASSERT_TRUE(server_.WaitForSessions(1, 5s));
    c.end(run);
    auto result = run.Wait(5s);
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->has_value(), c.error) << c.what;
    EXPECT_TRUE(run.Ending().connected) << c.what;
    EXPECT_EQ(run.Ending().stopped, c.stopped) << c.what;
    EXPECT_FALSE(sys::FileExists(options_.ReadyFile)) << c.what;
    // Each case waits until the server has no session left before the next one starts.
    ASSERT_TRUE(server_.WaitForNoSessions(5s)) << c.what;
  }
}

TEST_F(KeptRelayTest, AFailedOpeningKeepsTheSocketForTheNextAttempt) {
  KeptLocalSocket kept;
  {
    KeptRun first(options_, routing_, kept);
    ASSERT_FALSE(WaitUntilReady().empty());
    server_.Drop();
    ASSERT_TRUE(first.Wait(5s).has_value());
  }
  // Set because the first run got as far as the ready file.
  const auto listen = kept.Address()->String();
  server_.RefuseFor(60s);
  {
    KeptRun refused(options_, routing_, kept);
    // The opening fails under its usual prefix, and the connected callback never runs.
    auto result = refused.Wait(15s);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_THAT((*result)->Text(), ::testing::StartsWith("建立 TCP/TLS 备用通道: "));
    EXPECT_FALSE(refused.Ending().connected);
    EXPECT_FALSE(refused.Ending().stopped);
    EXPECT_EQ(refused.ConnectedCalls(), 0);
  }
  EXPECT_GE(server_.RefusedConnections(), 1u);
  // The failed opening did not give up the kept socket.
  EXPECT_TRUE(PortTaken(listen));
  server_.RefuseFor(0ms);
  KeptRun again(options_, routing_, kept);
  EXPECT_EQ(WaitUntilReady(), listen);
  EXPECT_TRUE(RoundTrip(listen, 300, 3));
}

}  // namespace
}  // namespace quelmaris::tcprelay
