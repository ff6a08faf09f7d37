// The relay run again on one kept Winsock socket, as the helper heals it: the socket stays bound
// to the same port between runs and its event loop serves the next run, over Schannel against
// the relay server on the Linux side.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "support/byte_pattern.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"
#include "sys/files.h"
#include "tcprelay/relay.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::winhttp {
namespace {

using namespace std::chrono_literals;

class KeptRelayTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    options_.URL = peers().relayURL;
    options_.Token = SecretBytes(peers().relayToken);
    options_.ReadyFile = dir_.Join("runtime\\tcp-relay-k.ready");
    options_.StopFile = dir_.Join("runtime\\tcp-relay-k.stop");
    routing_.resolve = [](const Context&, std::string_view) {
      return Result<tcprelay::IPv4Address>(tcprelay::IPv4Address{127, 0, 0, 1});
    };
    // The returned function is a no-op, so ending a run undoes nothing.
    routing_.ensureRoute = [](const tcprelay::IPv4Address&) {
      return Result<std::function<void()>>(std::function<void()>([] {}));
    };
  }

  // The run goes on another thread; ending is captured by reference and filled in by the run, so
  // it must outlive the future.
  std::future<Status> start(tcprelay::RunEnding& ending) {
    return std::async(std::launch::async, [this, &ending] {
      return tcprelay::runRelay(ctx_, options_, routing_, &kept_, &ending, nullptr);
    });
  }

  // Polls every 10 ms for up to 15 s until the ready file's existence matches present.
  bool waitForReady(bool present) const {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (sys::FileExists(options_.ReadyFile) == present) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Needs kept_.Address() set, so call it only after the ready file appears; the bytes must come
  // back unchanged within 5 s.
  bool roundTrip(std::size_t size, std::uint8_t seed) {
    const auto payload = testsupport::BytePattern(size, seed);
    if (!wireguard_.SendTo(kept_.Address()->String(), payload)) return false;
    auto reply = wireguard_.Receive(5s);
    return reply && *reply == payload;
  }

  // True when the address parses and binding it fails, that is when something still holds the
  // port.
  static bool portTaken(const std::string& listen) {
    auto address = tcprelay::resolveUDPAddress(listen);
    return address && !tcprelay::UDPSocket::Bind(*address).has_value();
  }

  testsupport::TempDir dir_;
  tcprelay::Options options_;
  tcprelay::RelayRouting routing_;
  tcprelay::KeptLocalSocket kept_;
  Context ctx_ = Context::Background().WithCancel();
  testsupport::UdpPeer wireguard_;
};

TEST_F(KeptRelayTest, ASecondRunAfterTheServersCloseUsesTheSamePort) {
  std::string listen;
  {
    tcprelay::RunEnding ending;
    auto first = start(ending);
    ASSERT_TRUE(waitForReady(true));
    ASSERT_TRUE(kept_.Address().has_value());
    listen = kept_.Address()->String();
    EXPECT_TRUE(roundTrip(300, 1));
    // The server closes the session with code 1011, which ends the first run.
    control("/peer/relay/send", {{"relay", "wss"}, {"kind", "close"}, {"code", 1011}});
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    // has_value() here means the returned Status holds an error.
    EXPECT_TRUE(first.get().has_value()) << "1011 is an error of the run";
    EXPECT_TRUE(ending.connected);
    EXPECT_FALSE(ending.stopped);
  }
  EXPECT_FALSE(sys::FileExists(options_.ReadyFile));
  // Between runs the port stays held by kept_.
  EXPECT_TRUE(portTaken(listen));
  // Sent while no relay runs: dropped, never delivered late.
  ASSERT_TRUE(wireguard_.SendTo(listen, testsupport::BytePattern(77, 7)));

  tcprelay::RunEnding ending;
  auto second = start(ending);
  ASSERT_TRUE(waitForReady(true));
  EXPECT_EQ(kept_.Address()->String(), listen);
  EXPECT_TRUE(roundTrip(1400, 2));
  // The 77-byte datagram sent between runs must not turn up now.
  EXPECT_FALSE(wireguard_.Receive(300ms).has_value());

  // WriteFile gives an error only on failure, so false means the stop file was written.
  ASSERT_FALSE(sys::WriteFile(options_.StopFile, "stop", 0600));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(second.get().has_value());
  EXPECT_TRUE(ending.stopped);
  EXPECT_TRUE(portTaken(listen));
  // Replacing kept_ with a new empty socket releases the old one, which frees the port.
  kept_ = tcprelay::KeptLocalSocket();
  EXPECT_FALSE(portTaken(listen));
}

}  // namespace
}  // namespace quelmaris::winhttp
